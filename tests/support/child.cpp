/*
 * Forks the test process to run a function in the copy, then follows that process with waitpid.
 * Its end is collected once and kept in ended_ and status_, so waiting, asking and destroying can
 * come in turn without waiting on the pid again.
 */
#include "support/child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstring>

#include "support/files.h"
#include "support/pty.h"

namespace testsupport {

Child::Child(const std::function<int()>& body, Pty* terminal) {
  pid_ = ::fork();
  // Both ways out of the child here use _exit, which skips the exit handlers and unflushed stdio
  // copied from the test.
  if (pid_ == 0) {
    if (terminal != nullptr) {
      ::close(terminal->master());
      if (::login_tty(::dup(terminal->slave())) != 0) ::_exit(127);
      ::close(terminal->slave());
    }
    ::_exit(body());
  }
  EXPECT_GT(pid_, 0) << "fork: " << std::strerror(errno);
  // A failed fork counts as ended, because kill with pid -1 would signal every process it may.
  if (pid_ < 0) ended_ = true;
}

Child::~Child() {
  if (ended_) return;
  ::kill(pid_, SIGKILL);
  reap(true);
}

bool Child::reap(bool block) {
  if (ended_) return true;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status_, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) status_ = -1;  // not ours to wait for: count it as ended, and not normally
  // With WNOHANG, waitpid returns 0 while the child runs, which leaves ended_ false.
  ended_ = got == pid_ || got < 0;
  return ended_;
}

int Child::wait(std::chrono::milliseconds deadline) {
  if (!eventually([this] { return reap(false); }, deadline)) return -1;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

bool Child::running() {
  return !reap(false);
}

bool processEnded(pid_t pid) {
  std::string stat = readFileIfAny("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The state follows the name, which is in parentheses and may hold any character.
  size_t name = stat.rfind(')');
  return name != std::string::npos && stat.compare(name, 3, ") Z") == 0;
}

}  // namespace testsupport
