// The process's own facts on POSIX: elevation, own path and parent, temporary directory,
// environment, the install lock, the elevation prompt and the message box.
#include "agent/platform/platform.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "agent/base/quote.h"
#include "agent/platform/internal/errors.h"
#include "agent/platform/internal/posix/signals.h"

extern char** environ;

namespace platform {

using internal::startMask;
using internal::sysError;
using internal::watchSignals;

bool isElevated() {
  return ::geteuid() == 0;
}

bool startedBySameProgram() {
  // The parent of now: an ended one's children go to another, never to a later process.
  std::string parent = "/proc/" + std::to_string(::getppid()) + "/exe";
  struct stat theirs, ours;
  return ::stat(parent.c_str(), &theirs) == 0 && ::stat("/proc/self/exe", &ours) == 0 &&
         theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
}

base::Result<std::string> ownPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return sysError("readlink", "/proc/self/exe", errno);
  if (static_cast<size_t>(n) == sizeof buf)
    return sysError("readlink", "/proc/self/exe", ENAMETOOLONG);
  return std::string(buf, static_cast<size_t>(n));
}

void init() {
  watchSignals();
}

std::vector<std::string> arguments() {
  // The kernel's copy of the argument vector, NUL-separated: the same on every call.
  std::vector<std::string> args;
  auto cmdline = readFile("/proc/self/cmdline");
  if (!cmdline) return args;
  for (size_t i = 0; i < cmdline->size();) {
    size_t end = cmdline->find('\0', i);
    if (end == std::string::npos) end = cmdline->size();
    args.push_back(cmdline->substr(i, end - i));
    i = end + 1;
  }
  return args;
}

base::Result<File> openOwnImage() {
  // The kernel's link to the executing file, which follows it through a rename.
  return openRead("/proc/self/exe");
}

base::Result<std::string> windowsDirectory() {
  std::string dir = getEnv("SystemRoot").value_or("");
  // A relative directory would make the programs it names relative to the working directory.
  if (dir.empty() || dir[0] != '/') {
    return base::errorf("the Windows directory is not known: SystemRoot is {}",
                        dir.empty() ? std::string("not set") : "relative: " + base::quote(dir));
  }
  return dir;
}

uintptr_t ownModule() {
  // The program's own image: the address of something in it stands for its module handle.
  return reinterpret_cast<uintptr_t>(&ownModule);
}

std::string tempDir() {
  std::string dir = getEnv("TMPDIR").value_or("");
  if (dir.empty()) dir = "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void setEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

std::optional<std::string> machineEnv(const std::string&) {
  return std::nullopt;
}

std::vector<std::string> environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; e++) out.emplace_back(*e);
  return out;
}

bool envNamesEqual(std::string_view a, std::string_view b) {
  return a == b;
}

Elevated runElevated(const std::string& program, const std::string& parameters) {
  // The arguments were checked to be "/S" in some letter case, so splitting at spaces gives
  // back exactly the list that was joined.
  std::vector<std::string> argv{"pkexec", program};
  std::istringstream words(parameters);
  for (std::string w; words >> w;) argv.push_back(w);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // The prompt takes Ctrl-C and the other stop signals as it would without the setup.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setsigmask(&attr, &startMask());
  pid_t pid;
  int rc = posix_spawnp(&pid, "pkexec", nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return {Elevated::Outcome::failed, 0};
  int status;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {Elevated::Outcome::failed, 0};
  }
  if (!WIFEXITED(status)) return {Elevated::Outcome::failed, 0};
  int code = WEXITSTATUS(status);
  // pkexec answers 126 for a dismissed prompt and 127 for a refused one.
  if (code == 126 || code == 127) return {Elevated::Outcome::cancelled, 0};
  return {Elevated::Outcome::exited, static_cast<uint32_t>(code)};
}

InstallLock::InstallLock(InstallLock&& other) noexcept : handle_(other.handle_) {
  other.handle_ = noFile;
}

InstallLock::~InstallLock() {
  if (handle_ != noFile) ::close(handle_);
}

base::Result<std::optional<InstallLock>> lockInstall(std::string_view name) {
  std::string path = joinPath(tempDir(), std::string(name) + ".lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", path, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<InstallLock>(InstallLock(fd));
  int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) return std::optional<InstallLock>();
  return sysError("lock", path, err);
}

void messageBox(const std::string& caption, const std::string& text) {
  std::cerr << caption << "\n\n" << text << "\n";
  if (::isatty(0)) {
    std::cerr << "\n[ OK ] (press Enter)" << std::flush;
    std::string line;
    std::getline(std::cin, line);
  }
}

bool errorIsTerminal() {
  return ::isatty(2) != 0;
}

}  // namespace platform
