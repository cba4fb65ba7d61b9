// Starting programs on POSIX: posix_spawn with an argument vector, the given environment and
// the standard streams redirected.
#include "agent/platform/platform.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "agent/platform/internal/errors.h"
#include "agent/platform/internal/posix/signals.h"

namespace platform {

using internal::RunningGroup;
using internal::startMask;
using internal::sysError;

namespace {

struct SpawnFiles {
  posix_spawn_file_actions_t actions;
  SpawnFiles() { posix_spawn_file_actions_init(&actions); }
  ~SpawnFiles() { posix_spawn_file_actions_destroy(&actions); }
  SpawnFiles(const SpawnFiles&) = delete;
  SpawnFiles& operator=(const SpawnFiles&) = delete;
};

// SpawnAttributes give the child the signal mask the setup started with (the setup blocks the
// stop signals it watches) and, when asked, a process group of its own, which an interrupting
// signal reaches as a whole.
struct SpawnAttributes {
  posix_spawnattr_t attr;
  explicit SpawnAttributes(bool ownGroup) {
    posix_spawnattr_init(&attr);
    short flags = POSIX_SPAWN_SETSIGMASK;
    if (ownGroup) flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&attr, flags);
    posix_spawnattr_setsigmask(&attr, &startMask());
    posix_spawnattr_setpgroup(&attr, 0);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

std::vector<char*> cStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// spawn starts `cmd` with standard input from /dev/null, standard output and error on `outFd`
// (or /dev/null when it is negative), and no other descriptor; with `ownGroup` it leads a new
// process group.
base::Result<pid_t> spawn(const Command& cmd, int outFd, bool ownGroup) {
  SpawnFiles files;
  posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&files.actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&files.actions, outFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&files.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&files.actions, 1, 2);
  }
  // Whatever else the setup inherited (a caller's descriptor on a secret file) stays with it.
  posix_spawn_file_actions_addclosefrom_np(&files.actions, 3);
  std::vector<std::string> argv{cmd.program};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  auto args = cStrings(argv);
  auto env = cStrings(cmd.env);
  SpawnAttributes attributes(ownGroup);
  pid_t pid;
  int rc = posix_spawn(&pid, cmd.program.c_str(), &files.actions, &attributes.attr, args.data(),
                       env.data());
  if (rc != 0) return sysError("start", cmd.program, rc);
  return pid;
}

base::Result<uint32_t> wait(pid_t pid, const std::string& program) {
  int status;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return sysError("wait", program, errno);
  }
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  // A process ended by a signal reports as shells do, so that it never reads as success.
  return static_cast<uint32_t>(128 + WTERMSIG(status));
}

// copyAll moves everything from `fd` into `out`. After a failed write it keeps reading, so
// that the child never blocks on a full pipe, and reports the first failure.
base::Status copyAll(int fd, base::Writer& out) {
  base::Status copied;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return copied ? sysError("read", "output pipe", errno) : copied;
    if (n == 0) return copied;
    if (copied) copied = out.write(std::string_view(buf, static_cast<size_t>(n)));
  }
}

}  // namespace

base::Result<Exited> runProcess(const Command& cmd, base::Writer& out) {
  if (auto* f = dynamic_cast<File*>(&out)) {
    auto pid = spawn(cmd, f->native(), true);
    if (!pid) return pid.error();
    RunningGroup group(*pid);
    auto code = wait(*pid, cmd.program);
    if (!code) return code.error();
    return Exited{*code, {}};
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return sysError("pipe", "", errno);
  auto pid = spawn(cmd, fds[1], true);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return pid.error();
  }
  RunningGroup group(*pid);
  base::Status copied;
  std::thread copier([&] { copied = copyAll(fds[0], out); });
  auto code = wait(*pid, cmd.program);
  copier.join();
  ::close(fds[0]);
  if (!code) return code.error();
  return Exited{*code, std::move(copied)};
}

void runQuietly(const Command& cmd) {
  auto pid = spawn(cmd, -1, false);
  if (pid) base::ignore(wait(*pid, cmd.program));
}

}  // namespace platform
