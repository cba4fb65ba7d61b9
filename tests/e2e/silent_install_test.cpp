// The built program, run silently on payloads appended to a copy of itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "harness.h"
#include "support/child.h"
#include "support/files.h"
#include "support/process.h"
#include "support/wait.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A script that shows it ran where the setup said, next to its artifacts.
const char* const script =
    "echo \"install: checking host readiness\"\n"
    "test -f \"$TARNEL_ARTIFACTS/bin/agent.bin\" && echo \"install: found the agent\"\n"
    "echo \"a warning\" >&2\n"
    "exit ${EXIT_WITH:-0}\n";

// GoogleTest builds a new fixture for each test, so every test gets its own scratch tree, while
// runs within one test share log, record and executable path. The skip in SetUp keeps the test
// body from running without root.
class SilentInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the elevated copy needs root here";
  }
  e2e::Harness h;
};

TEST_F(SilentInstall, RunsTheCarriedScriptNextToItsArtifacts) {
  h.writeFile("payload/install.ps1", script);
  h.writeFile("payload/bin/agent.bin", std::string(100000, '\x01'));
  std::string exe = h.program(h.zipFolder("payload"));

  e2e::Outcome out = h.run(exe, {"/S"});

  EXPECT_EQ(out.code, 0) << h.log();
  EXPECT_EQ(out.output, "");
  // The warning was written to standard error, so this one comparison also shows that both of the
  // script's streams reach the log, in the order written.
  EXPECT_EQ(h.log(),
            "tarnel: unpacking the install ...\n"
            "install: checking host readiness\n"
            "install: found the agent\n"
            "a warning\n");
  std::string args = h.recorded("args");
  EXPECT_THAT(args, StartsWith("-NoProfile\n-ExecutionPolicy\nBypass\n-File\n" + h.tmp() +
                               "/tarnel-setup-"));
  EXPECT_THAT(args, testing::EndsWith("/install.ps1\n-NoRestart\n"));
  // The unpack folder's name isn't known beforehand, so it is cut out of the recorded script path:
  // from the temporary directory up to /install.ps1, which leaves something like
  // "<tmp>/tarnel-setup-…".
  std::string unpacked = args.substr(args.find(h.tmp()));
  unpacked = unpacked.substr(0, unpacked.find("/install.ps1"));
  // The newlines on both sides pin the whole line, so a longer value that merely starts with this
  // folder wouldn't pass.
  EXPECT_THAT(h.recorded("env"), HasSubstr("\nTARNEL_ARTIFACTS=" + unpacked + "\n"));
  // The script starts in the directory the test itself runs in, not in the unpack folder. That is
  // why it needs TARNEL_ARTIFACTS to find its files.
  EXPECT_EQ(h.recorded("cwd"), std::filesystem::current_path().string() + "\n");
  EXPECT_THAT(h.unpackDirsLeft(), testing::IsEmpty());
}

TEST_F(SilentInstall, PassesTheScriptsExitCodeOnWithoutAddingALine) {
  h.writeFile("payload/install.ps1", "echo installing\nexit 5\n");
  std::string exe = h.program(h.zipFolder("payload"));
  e2e::Outcome out = h.run(exe, {"/S"});
  // 5 comes from the script. The setup's own failures end with 1 and an ERROR line, and the exact
  // log below rules such a line out.
  EXPECT_EQ(out.code, 5);
  EXPECT_EQ(h.log(), "tarnel: unpacking the install ...\ninstalling\n");
  EXPECT_THAT(h.unpackDirsLeft(), testing::IsEmpty());
}

TEST_F(SilentInstall, TheSetupsArtifactsVariableWinsOverAnInheritedOne) {
  h.writeFile("payload/install.ps1", "echo \"artifacts=$TARNEL_ARTIFACTS\"\n");
  std::string exe = h.program(h.zipFolder("payload"));
  // The variable reaches the setup through its environment, and the script echoes the value it
  // finally sees.
  e2e::Outcome out = h.run(exe, {"/S"}, {"TARNEL_ARTIFACTS=/somewhere/else"});
  EXPECT_EQ(out.code, 0);
  EXPECT_THAT(h.log(), HasSubstr("artifacts=" + h.tmp() + "/tarnel-setup-"));
  EXPECT_THAT(h.log(), testing::Not(HasSubstr("/somewhere/else")));
}

TEST_F(SilentInstall, AcceptsEverySpellingOfTheSilentSwitch) {
  h.writeFile("payload/install.ps1", "echo ran\n");
  std::string exe = h.program(h.zipFolder("payload"));
  // Lower case, the switch given twice, and U+017F, the long s, which Unicode case folding turns
  // into a plain s.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"/s"}, {"/S", "/s"}, {"/\u017f"}}) {
    e2e::Outcome out = h.run(exe, args);
    EXPECT_EQ(out.code, 0) << args[0];
    EXPECT_EQ(h.log(), "tarnel: unpacking the install ...\nran\n") << args[0];
  }
}

TEST_F(SilentInstall, RefusesAnyOtherArgumentBeforeDoingAnything) {
  // The program carries no payload, which would end a silent run with 1. Getting 87 instead shows
  // that arguments are judged before the payload is looked for.
  std::string exe = h.program("");
  struct Case {
    std::vector<std::string> args;
    // The first argument that isn't the switch, in quotes: {"/S", "/x"} names "/x", and {"/x",
    // "/y"} names "/x" too. Nothing is trimmed or skipped, so "/S " with its space and an empty
    // argument are refused as well.
    std::string named;
  } cases[] = {
      {{"-S"}, "\"-S\""},   {{"/silent"}, "\"/silent\""}, {{"S"}, "\"S\""},         {{""}, "\"\""},
      {{"/S "}, "\"/S \""}, {{"/S", "/x"}, "\"/x\""},     {{"/x", "/y"}, "\"/x\""},
  };
  for (const auto& c : cases) {
    e2e::Outcome out = h.run(exe, c.args);
    EXPECT_EQ(out.code, 87) << c.named;
    EXPECT_THAT(out.output, HasSubstr("Tarnel Setup does not know the argument " + c.named +
                                      ". The only one is /S, a silent install."));
    // One log written by any case would stay for the later ones, so this holds only while no
    // refusal creates it.
    EXPECT_FALSE(std::filesystem::exists(h.logPath())) << c.named;
  }
}

TEST_F(SilentInstall, FailuresEndWithOneErrorLineAndNothingLeftBehind) {
  // The last two cases hold entry names that must not be unpacked: one climbs out of the folder,
  // the other uses AUX, a reserved device name on Windows.
  struct Case {
    std::string name;
    std::map<std::string, std::string> entries;  // empty: no payload at all
    // How the log must start. Text without a final newline is the beginning of the last line,
    // whose rest is left open.
    std::string log;
  } cases[] = {
      {"no payload", {}, "tarnel: ERROR: this program carries no install ("},
      {"neither script nor key",
       {{"readme.txt", "hello"}},
       "tarnel: unpacking the install ...\n"
       "tarnel: ERROR: this program carries neither an install nor the release key\n"},
      {"escaping entry",
       {{"install.ps1", "exit 0"}, {"../escaped", "x"}},
       "tarnel: unpacking the install ...\n"
       "tarnel: ERROR: the payload's \"../escaped\" is not a path inside it\n"},
      {"device name",
       {{"aux/x", "x"}},
       "tarnel: unpacking the install ...\n"
       "tarnel: ERROR: the payload's \"aux/x\" is not a path inside it\n"},
  };
  for (const auto& c : cases) {
    std::string exe = h.program(c.entries.empty() ? "" : h.zipEntries(c.entries));
    e2e::Outcome out = h.run(exe, {"/S"});
    EXPECT_EQ(out.code, 1) << c.name;
    std::string log = h.log();
    EXPECT_THAT(log, StartsWith(c.log)) << c.name;
    // Together with the start, the line count fixes how the log ends. "no payload" expects 0
    // newlines plus 1 for its unfinished line, so 1; the other cases expect their own 2 plus 0.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'),
              std::count(c.log.begin(), c.log.end(), '\n') + (c.log.back() == '\n' ? 0 : 1))
        << c.name << ": " << log;
    EXPECT_THAT(h.unpackDirsLeft(), testing::IsEmpty()) << c.name;
    // Unpack folders lie directly in the temporary directory, so "../escaped" would have landed
    // here.
    EXPECT_FALSE(std::filesystem::exists(h.tmp() + "/escaped")) << c.name;
  }
}

TEST_F(SilentInstall, MissingPowerShellFailsTheRun) {
  h.writeFile("payload/install.ps1", "echo ran\n");
  std::string exe = h.program(h.zipFolder("payload"));
  // Set before the run because the environment is built from it then. The folder is never created,
  // so the install unpacks and only the start of powershell.exe fails.
  h.systemRoot = h.root() + "/NoWindows";
  e2e::Outcome out = h.run(exe, {"/S"});
  EXPECT_EQ(out.code, 1);
  EXPECT_EQ(h.log(), "tarnel: unpacking the install ...\ntarnel: ERROR: start " + h.root() +
                         "/NoWindows/System32/WindowsPowerShell/v1.0/powershell.exe: no such "
                         "file or directory\n");
}

TEST_F(SilentInstall, AnUnknownWindowsDirectoryStartsNothingFromTheWorkingDirectory) {
  h.writeFile("payload/install.ps1", "echo ran\n");
  std::string exe = h.program(h.zipFolder("payload"));
  // The working directory holds powershell.exe wherever a relative Windows directory would
  // lead: under System32 and under Windows/System32.
  std::filesystem::copy(h.systemRoot, h.root(), std::filesystem::copy_options::recursive);
  // The program is looked for only once the install is unpacked, as it would be started.
  struct Case {
    // The assignment goes into the shell command unquoted, so an empty one adds no word and leaves
    // SystemRoot unset, while "SystemRoot=" sets it to nothing. Both have to give the same error.
    std::string assignment, error;
  } cases[] = {
      {"", "the Windows directory is not known: SystemRoot is not set"},
      {"SystemRoot=", "the Windows directory is not known: SystemRoot is not set"},
      {"SystemRoot=Windows",
       "the Windows directory is not known: SystemRoot is relative: \"Windows\""},
  };
  // Harness::run can't be used here, as it always passes SystemRoot. env -i clears the inherited
  // environment, and the cd makes the scratch root, with its planted copies, the working
  // directory.
  auto runWith = [&](const std::string& assignment, const std::string& program) {
    return testsupport::shellOutput(
        "cd '" + h.root() + "' && env -i PATH=/usr/bin:/bin 'TMPDIR=" + h.tmp() +
        "' 'TARNEL_FAKE_RECORD=" + h.root() + "/record' " + assignment + " '" + program + "' /S");
  };
  for (const auto& c : cases) {
    testsupport::Ran ran = runWith(c.assignment, exe);
    EXPECT_EQ(ran.code, 1) << c.assignment << ": " << ran.output;
    EXPECT_EQ(h.log(), "tarnel: unpacking the install ...\ntarnel: ERROR: " + c.error + "\n")
        << c.assignment;
    // The fake powershell.exe records its arguments when started, so an empty record means that
    // neither planted copy ran.
    EXPECT_EQ(h.recorded("args"), "") << c.assignment;
    EXPECT_THAT(h.unpackDirsLeft(), testing::IsEmpty()) << c.assignment;
  }
  // A program that carries nothing says so first.
  EXPECT_EQ(runWith("", h.program("")).code, 1);
  // SystemRoot is unset here too, yet the missing payload is what gets reported, with no unpacking
  // line before it. The bare program has replaced `exe` at the same path, so this check has to
  // come after the loop.
  EXPECT_THAT(h.log(), StartsWith("tarnel: ERROR: this program carries no install ("));
}

TEST_F(SilentInstall, TheLogIsTruncatedAndNeverFollowsAPlantedLink) {
  h.writeFile("payload/install.ps1", "echo second run\n");
  std::string exe = h.program(h.zipFolder("payload"));
  // This is the path that logPath gives, written relative to the root.
  h.writeFile("tmp dir/tarnel-setup.log", "an earlier run's long log\n");
  EXPECT_EQ(h.run(exe, {"/S"}).code, 0);
  EXPECT_EQ(h.log(), "tarnel: unpacking the install ...\nsecond run\n");

  // The link can't be created while the first run's log is at its name, and that run's recorded
  // arguments would make the last check fail.
  std::filesystem::remove(h.logPath());
  std::filesystem::remove(h.root() + "/record/powershell.args");
  std::string victim = h.writeFile("victim", "precious\n");
  std::filesystem::create_symlink(victim, h.logPath());
  e2e::Outcome out = h.run(exe, {"/S"});
  // The test runs as root, so file permissions wouldn't have protected the link's target. The run
  // fails outright instead of going on without a log.
  EXPECT_EQ(out.code, 1);
  EXPECT_EQ(testsupport::readFileIfAny(victim), "precious\n");
  EXPECT_EQ(h.recorded("args"), "");  // nothing ran
}

TEST_F(SilentInstall, RunsThePayloadOfTheProgramStartedNotOfTheFileNowAtItsName) {
  // Between the start and the payload being read, the program's file is renamed and another
  // setup put at its name, or the file is removed: the payload is still the started program's.
  h.writeFile("started/install.ps1", "echo \"install: the started program's script\"\n");
  h.writeFile("other/install.ps1", "echo \"install: another program's script\"\nexit 9\n");
  const std::string otherZip = h.zipFolder("other");
  struct Case {
    std::string name;
    std::function<void(const std::string&)> swap;
  } cases[] = {
      {"renamed and replaced",
       [&](const std::string& exe) {
         // Renaming keeps the started program's file itself intact and frees the name, so the next
         // line creates a separate file there. Without it, the copy would be aimed at the very
         // file being executed.
         std::filesystem::rename(exe, exe + ".renamed");
         EXPECT_EQ(h.program(otherZip), exe);
       }},
      {"removed", [](const std::string& exe) { std::filesystem::remove(exe); }},
  };
  for (const auto& c : cases) {
    // Made anew for each case, since the swap before it left another program at this path or none.
    std::string exe = h.program(h.zipFolder("started"));
    pid_t setup = h.startStoppedAtExec(exe, {"/S"});
    if (setup < 0) GTEST_SKIP() << "this system refuses to trace a child";

    // The setup is stopped before its first instruction, so it can't have opened its payload yet
    // and the swap comes first without any race.
    c.swap(exe);
    // The last argument is the signal to deliver on resuming. Null passes none, so the pending
    // SIGTRAP doesn't end the setup.
    ASSERT_EQ(::ptrace(PTRACE_DETACH, setup, nullptr, nullptr), 0) << c.name;
    int status = 0;
    ASSERT_EQ(::waitpid(setup, &status, 0), setup) << c.name;

    // The other script would exit with 9, so the status tells the two payloads apart even before
    // the log does.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": " << h.log();
    EXPECT_EQ(h.log(), "tarnel: unpacking the install ...\ninstall: the started program's script\n")
        << c.name;
  }
}

TEST_F(SilentInstall, AStopSignalEndsTheScriptAndTheRunAndLeavesNothingBehind) {
  // The script records its own process and a child of its own, which waits in the same process
  // group, and shows in the log whether it went on after the wait.
  h.writeFile("payload/install.ps1",
              "echo \"install: started\"\n"
              "echo $$ > \"$TARNEL_FAKE_RECORD/script.pid\"\n"
              "sh -c 'echo $$ > \"$TARNEL_FAKE_RECORD/c\" && mv \"$TARNEL_FAKE_RECORD/c\" "
              "\"$TARNEL_FAKE_RECORD/child.pid\" && exec sleep 1000'\n"
              "echo \"install: went on\"\n");
  std::string exe = h.program(h.zipFolder("payload"));
  // The script's child writes its number to another name and renames it, so this file is complete
  // once it exists. The later exec keeps the process number, which makes it that of the sleep.
  const std::string childPid = h.recordDir() + "/child.pid";
  // Written before the child is started, so it can be read as soon as child.pid is there.
  const std::string scriptPid = h.recordDir() + "/script.pid";
  struct Case {
    int signal;
    std::string name;
  } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const auto& c : cases) {
    // A file left by the case before would end the wait below at once, with the numbers of dead
    // processes. Removing a missing file is no error.
    std::filesystem::remove(childPid);
    auto setup = h.start(exe, {"/S"});
    ASSERT_TRUE(testsupport::eventually([&] { return std::filesystem::exists(childPid); }))
        << c.name << ": the script never started: " << h.log();
    pid_t scriptProcess = std::stoi(testsupport::readFileIfAny(scriptPid));
    pid_t child = std::stoi(testsupport::readFileIfAny(childPid));
    // Shows that there is a folder to clean up, without which the empty list after the signal
    // would prove nothing.
    EXPECT_EQ(h.unpackDirsLeft().size(), 1u) << c.name;

    ASSERT_EQ(::kill(setup->pid(), c.signal), 0) << c.name;
    int code = setup->wait();

    EXPECT_EQ(code, 1) << c.name;
    // "install: went on" must be missing: had only the sleep been ended, the script would have
    // continued and written it.
    EXPECT_EQ(h.log(),
              "tarnel: unpacking the install ...\n"
              "install: started\n"
              "tarnel: ERROR: the install was interrupted by " +
                  c.name + "\n")
        << c.name;
    // Polled, since the processes may still be ending when the setup has already exited.
    EXPECT_TRUE(testsupport::eventually([&] {
      return testsupport::processEnded(scriptProcess) && testsupport::processEnded(child);
    })) << c.name
        << ": the script's processes are still running";
    EXPECT_THAT(h.unpackDirsLeft(), testing::IsEmpty()) << c.name;
    // Whatever failed above, nothing of this case outlives it.
    for (pid_t pid : {scriptProcess, child}) {
      // The checks since the wait are EXPECTs, so a failed one still gets here. A surviving sleep
      // would otherwise stay for up to 1000 seconds.
      if (!testsupport::processEnded(pid)) ::kill(pid, SIGKILL);
    }
  }
}

}  // namespace
