/*
 * Prepares a scratch tree for one test, assembles a setup executable in it, launches that
 * executable and reads back what the run left. Files written under the root are zipped, the ZIP is
 * appended to a fresh copy of the built program, and the three launchers share one environment
 * built from the temporary, record and SystemRoot folders. That environment is put together at
 * launch, so a test can change systemRoot up to then.
 */
#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/files.h"
#include "support/process.h"
#include "support/zip_builder.h"

namespace fs = std::filesystem;

namespace e2e {

namespace {

// cStrings is what execve takes for `strings`: their pointers, then a null one.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
  // The pointers lead into `strings` itself, which therefore has to stay alive and unchanged until
  // execve has used them.
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Harness::Harness() {
  tmp_ = root_.path("tmp dir");  // a space, so quoting mistakes show
  record_ = root_.path("record");
  systemRoot = root_.path("Windows");
  fs::create_directories(tmp_);
  fs::create_directories(record_);
  fs::copy(std::string(TARNEL_SOURCE_DIR) + "/tests/fixtures/SystemRoot", systemRoot,
           fs::copy_options::recursive);
}

std::string Harness::log() const {
  return testsupport::readFileIfAny(logPath());
}

std::string Harness::writeFile(const std::string& rel, const std::string& content, int mode) {
  std::string path = root_.path(rel);
  testsupport::writeFile(path, content);
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
  return path;
}

// The names are stored relative to the folder because zip runs inside it, and the archive lies
// beside the folder so that it can't include itself. Zipping the same folder again updates the
// existing archive.
std::string Harness::zipFolder(const std::string& rel) {
  std::string zip = root_.path(rel + ".zip");
  EXPECT_EQ(testsupport::shell("cd '" + root_.path(rel) + "' && zip -qr '" + zip + "' ."), 0);
  return zip;
}

std::string Harness::zipEntries(const std::map<std::string, std::string>& entries) {
  std::string zip = root_.path("entries.zip");
  testsupport::writeFile(zip, testsupport::zipOf(entries));
  return zip;
}

std::string Harness::program(const std::string& zip) {
  std::string exe = root_.path("tarnel-setup.exe");
  // The copy starts from the built binary each time, so an earlier payload never piles up. It also
  // takes over the executable permission.
  fs::copy_file(TARNEL_SETUP_BINARY, exe, fs::copy_options::overwrite_existing);
  if (!zip.empty()) {
    // Appending works because a ZIP is located from its end, which leaves the program's own bytes
    // in front untouched.
    std::ofstream out(exe, std::ios::binary | std::ios::app);
    out << testsupport::readFileIfAny(zip);
  }
  return exe;
}

std::vector<std::string> Harness::environment(const std::vector<std::string>& env) const {
  std::vector<std::string> all{
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "TMPDIR=" + tmp_,
      "SystemRoot=" + systemRoot,
      "TARNEL_FAKE_RECORD=" + record_,
  };
  // These are added, not merged: an `env` entry named like one above leaves both in the list.
  all.insert(all.end(), env.begin(), env.end());
  return all;
}

Outcome Harness::run(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
  testsupport::Ran ran = testsupport::run(program, args, environment(env));
  EXPECT_NE(ran.code, -1) << ran.output;
  return {ran.code, ran.output};
}

std::unique_ptr<testsupport::Child> Harness::start(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   const std::vector<std::string>& env) {
  // Everything exec needs is made before the fork: the child only execs.
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = environment(env);
  std::vector<char*> cArgs = cStrings(argv);
  std::vector<char*> cEnv = cStrings(envp);
  return std::make_unique<testsupport::Child>([&] {
    // Opened for reading and writing so that one descriptor serves standard input as well as both
    // outputs.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(program.c_str(), cArgs.data(), cEnv.data());
    // Reached only if execve failed, since a successful one doesn't return.
    return 127;
  });
}

pid_t Harness::startStoppedAtExec(const std::string& program,
                                  const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = environment({});
  std::vector<char*> cArgs = cStrings(argv);
  std::vector<char*> cEnv = cStrings(envp);
  pid_t pid = ::fork();
  if (pid == 0) {
    // _exit keeps the forked copy from flushing the test's buffered output or running its exit
    // handlers.
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
    ::execve(program.c_str(), cArgs.data(), cEnv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  // After TRACEME a successful execve stops the child with SIGTRAP. An exit with 126 or 127 is no
  // stop and gives -1, with the child already reaped.
  return WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP ? pid : -1;
}

std::string Harness::recorded(const std::string& what) const {
  return testsupport::readFileIfAny(record_ + "/powershell." + what);
}

std::vector<std::string> Harness::unpackDirsLeft() const {
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp_)) {
    std::string name = e.path().filename();
    // Matches at position 0 only; tarnel-setup.log has a dot where the prefix wants a dash, so the
    // log isn't counted.
    if (name.rfind("tarnel-setup-", 0) == 0) left.push_back(name);
  }
  return left;
}

}  // namespace e2e
