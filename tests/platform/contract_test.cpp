// What platform.h promises, checked the same way on every system: this program is built for the
// POSIX stand-in and for Windows (run under Wine). Each system's own behaviour (links, modes,
// security descriptors, signals) is tested beside it, in platform_test and windows_test.
#include "agent/platform/platform.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "agent/base/io.h"
#include "support/temp_dir.h"

namespace {

using platform::joinPath;

// echoCommand is a child that writes "out" to its standard output, "err" to its standard error
// and the value of the variable V, then ends with exit code 7; `env` is its whole environment.
platform::Command echoCommand(std::vector<std::string> env) {
#ifdef _WIN32
  env.push_back("ECHO_ENV=V");
  env.push_back("ECHO_EXIT=7");
  env.push_back("SystemRoot=C:\\windows");
  return {TARNEL_STANDINS_DIR "/echoargs.exe", {"out"}, env, true};
#else
  // The Process tests compare whole lines, so both branches have to print the same two, "arg out"
  // and "env V=...".
  return {"/bin/sh", {"-c", "echo arg out; echo env V=$V; exit 7"}, env, true};
#endif
}

// lines is `text` split into lines, whichever line ends the child wrote.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  // at is the start of the line not yet taken. For "a\r\nb" the first newline is at 2, which gives
  // "a" and moves at to 3; the loop then ends and "b" is left for the step below.
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = text.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  // A last line without a newline still counts, while text that ends in one adds no empty line.
  // Empty text gives no lines.
  if (at < text.size()) out.push_back(text.substr(at));
  return out;
}

TEST(DeviceNames, AnswerAsWindowsDoes) {
  // Upper or lower case makes no difference, and neither does an extension or a trailing space.
  for (const char* name : {"con", "CON", "aux", "NUL", "prn", "COM1", "lpt9", "CONIN$", "conout$",
                           "nul.txt", "nul ", "con ", "com1.log"}) {
    EXPECT_TRUE(platform::isDosDeviceName(name)) << name;
  }
  // Near misses: a digit of 0, two digits, no digit at all, or a longer word that merely begins
  // with a device name.
  for (const char* name : {"com0", "com10", "console", "...x", "nul_", "lpt", "x"}) {
    EXPECT_FALSE(platform::isDosDeviceName(name)) << name;
  }
}

TEST(LogFile, StartsEmptyOverALastRunsLog) {
  testsupport::TempDir scratch("tarnel-contract-");
  std::string log = joinPath(scratch.path(), "tarnel-setup.log");
  {
    auto f = platform::createFile(log, 0644, platform::Create::exclusive);
    ASSERT_TRUE(f && f->write("the last run"));
  }
  {
    auto f = platform::createLog(log);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(*f->size(), 0u);
    // Nine bytes over the twelve written before: a log that was overwritten but not emptied would
    // read back with "run" left at its end.
    ASSERT_TRUE(f->write("this run\n"));
    ASSERT_TRUE(f->close());
  }
  EXPECT_EQ(*platform::readFile(log), "this run\n");
}

TEST(Files, ExclusiveCreationLeavesTheExistingFileAlone) {
  testsupport::TempDir scratch("tarnel-contract-");
  std::string path = joinPath(scratch.path(), "a");
  ASSERT_TRUE(platform::createFile(path, 0644, platform::Create::exclusive));
  {
    // Truncating opens the file that is already there, where exclusive creation must refuse. The
    // text written here then shows whether the refused call below emptied the file on its way to
    // failing.
    auto f = platform::createFile(path, 0644, platform::Create::truncate);
    ASSERT_TRUE(f->write("kept"));
  }
  EXPECT_FALSE(platform::createFile(path, 0644, platform::Create::exclusive));
  EXPECT_EQ(*platform::readFile(path), "kept");

  std::string none = joinPath(scratch.path(), "none");
  auto missing = platform::readFile(none);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::isNotExist(missing.error()));
  // Finding the text at position 0 makes this a prefix check, because the rest of the message is
  // the system's own wording.
  EXPECT_EQ(missing.error().message().rfind("open " + none + ": ", 0), 0u)
      << missing.error().message();
}

TEST(Files, RenamesReplaceAndTreesGoWithEverythingInThem) {
  testsupport::TempDir scratch("tarnel-contract-");
  std::string tree = joinPath(scratch.path(), "tree");
  std::string deep = joinPath(joinPath(tree, "a"), "b");
  ASSERT_TRUE(platform::makeDirs(deep));
  ASSERT_TRUE(platform::makeDirs(deep)) << "an existing directory is made";
  std::string readOnly = joinPath(deep, "read-only");
  // A file without write permission, which removeTree has to delete like the others.
  ASSERT_TRUE(platform::createFile(readOnly, 0444, platform::Create::exclusive));

  std::string fresh = joinPath(deep, "fresh"), other = joinPath(deep, "other");
  for (const auto& [path, text] : {std::pair{fresh, "new"}, std::pair{other, "old"}}) {
    // The handle ends with each pass of the loop, so neither file is still open here when one is
    // renamed over the other; Windows can refuse that for open files.
    auto f = platform::createFile(path, 0644, platform::Create::exclusive);
    ASSERT_TRUE(f && f->write(text));
  }
  ASSERT_TRUE(platform::renameReplace(fresh, other));
  EXPECT_FALSE(platform::exists(fresh));
  EXPECT_EQ(*platform::readFile(other), "new");

  platform::removeTree(tree);
  EXPECT_FALSE(platform::exists(tree));
  // The file's directories are gone as well. Windows has a separate error code for a missing path,
  // and isNotExist has to accept that one too.
  auto gone = platform::openRead(readOnly);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(platform::isNotExist(gone.error())) << gone.error().message();
}

TEST(Files, MakingDirectoriesWhereAFileIsFailsAtTheFile) {
  testsupport::TempDir scratch("tarnel-contract-");
  std::string file = joinPath(scratch.path(), "f");
  ASSERT_TRUE(platform::createFile(file, 0644, platform::Create::exclusive));
  // The file stands first as the last part of the path, then in the middle of it. Both errors must
  // name the file itself, even when the directory asked for was "f/g".
  for (const std::string& dir : {file, joinPath(file, "g")}) {
    base::Status made = platform::makeDirs(dir);
    ASSERT_FALSE(made) << dir;
    EXPECT_EQ(made.error().message().rfind("mkdir " + file + ": ", 0), 0u)
        << made.error().message();
    EXPECT_NE(base::as<platform::SysError>(made.error()), nullptr);
  }
}

TEST(PrivateDir, GoesWithEverythingInIt) {
  testsupport::TempDir scratch("tarnel-contract-");
  std::string path;
  {
    auto dir = platform::makePrivateDir(scratch.path(), "tarnel-setup-");
    ASSERT_TRUE(dir) << dir.error().message();
    // The path is copied out because dir, whose end removes the directory, does not outlive this
    // block.
    path = dir->path();
    EXPECT_NE(path.find("tarnel-setup-"), std::string::npos) << path;
    ASSERT_TRUE(platform::makeDirs(joinPath(joinPath(path, "a"), "b")));
    ASSERT_TRUE(platform::createFile(joinPath(joinPath(joinPath(path, "a"), "b"), "read-only"),
                                     0444, platform::Create::exclusive));
  }
  EXPECT_FALSE(platform::exists(path));
  EXPECT_TRUE(platform::exists(scratch.path()));
}

TEST(InstallLock, IsOneAtATimeAndFreeOnceLetGo) {
  testsupport::TempDir scratch("tarnel-contract-");
  // A name of the test's own, which no setup that runs meanwhile takes.
  std::string name = "tarnel-contract-" + scratch.path().substr(scratch.path().size() - 6);
  // Tried from another thread: a Windows mutex is its owning thread's as often as it asks.
  auto takenElsewhere = [&name] {
    // Stays false if lockInstall fails, so an error counts as not taken.
    bool taken = false;
    // Joining before the return makes taken safe to read. The lock is local to the thread's
    // function, so a successful try gives it up again at once.
    std::thread([&] {
      auto lock = platform::lockInstall(name);
      taken = lock && lock->has_value();
    }).join();
    return taken;
  };
  {
    auto lock = platform::lockInstall(name);
    ASSERT_TRUE(lock) << lock.error().message();
    // Two layers: the outer result says whether the call worked, the inner optional whether the
    // lock was obtained.
    ASSERT_TRUE(lock->has_value());
    EXPECT_FALSE(takenElsewhere()) << "the lock is held";
  }
  EXPECT_TRUE(takenElsewhere()) << "the lock went with its holder";
}

TEST(Process, PipesTheOutputAndReportsTheExitCode) {
  base::StringWriter sink;
  auto exited = platform::runProcess(echoCommand({"V=from-env"}), sink);
  ASSERT_TRUE(exited) << exited.error().message();
  // A child that ends with a nonzero code is still a successful run; the code is reported, not
  // turned into an error.
  EXPECT_EQ(exited->code, 7u);
  EXPECT_TRUE(exited->output);
  EXPECT_EQ(lines(sink.bytes), (std::vector<std::string>{"arg out", "env V=from-env"}));
}

TEST(Process, WritesStraightIntoAFileAfterWhatIsThere) {
  testsupport::TempDir scratch("tarnel-contract-");
  std::string path = joinPath(scratch.path(), "log");
  auto log = platform::createLog(path);
  ASSERT_TRUE(log) << log.error().message();
  ASSERT_TRUE(log->write("first\n"));
  auto exited = platform::runProcess(echoCommand({"V=second"}), *log);
  ASSERT_TRUE(exited) << exited.error().message();
  EXPECT_EQ(exited->code, 7u);
  // Written through the parent's handle after the child has added its own lines. It must land
  // behind them, so the handle may not go on from where "first" ended.
  ASSERT_TRUE(log->write("third\n"));
  ASSERT_TRUE(log->close());
  EXPECT_EQ(lines(*platform::readFile(path)),
            (std::vector<std::string>{"first", "arg out", "env V=second", "third"}));
}

TEST(Process, AMissingProgramIsAnErrorNamingIt) {
  testsupport::TempDir scratch("tarnel-contract-");
  // The scratch directory is new and empty, so this program cannot exist whatever the machine has
  // installed.
  std::string program = joinPath(scratch.path(), "powershell.exe");
  base::StringWriter sink;
  auto exited = platform::runProcess({program, {}, {}, true}, sink);
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error().message().rfind("start " + program + ": ", 0), 0u)
      << exited.error().message();
}

TEST(Process, TheOwnImageIsTheProgramsFile) {
  auto self = platform::ownPath();
  ASSERT_TRUE(self) << self.error().message();
  auto image = platform::openOwnImage();
  ASSERT_TRUE(image) << image.error().message();
  auto byName = platform::openRead(*self);
  ASSERT_TRUE(byName) << byName.error().message();
  // Only the sizes are compared, not the contents; the check below rules out two empty files
  // agreeing.
  EXPECT_EQ(*image->size(), *byName->size());
  EXPECT_GT(*image->size(), 0u);
  // ctest started this test, not this program.
  EXPECT_FALSE(platform::startedBySameProgram());
}

}  // namespace
