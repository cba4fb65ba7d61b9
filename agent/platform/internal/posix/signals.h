// The signals that ask the program to stop, on POSIX: taken by a thread of their own and passed
// on to the process groups of the programs that runProcess runs.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace platform::internal {

// watchSignals blocks SIGINT, SIGTERM and SIGHUP (those not ignored when the program started)
// in the calling thread, and so in every thread started after it, and starts the thread that
// takes them. It runs once, before any other thread exists.
void watchSignals();

// startMask is the signal mask the program started with: the one its programs start with.
const sigset_t& startMask();

// RunningGroup makes the process group `group` one that an interrupting signal goes on to,
// for as long as it exists; a signal that came before is passed on at once.
class RunningGroup {
 public:
  explicit RunningGroup(pid_t group);
  ~RunningGroup();
  RunningGroup(const RunningGroup&) = delete;
  RunningGroup& operator=(const RunningGroup&) = delete;

 private:
  pid_t group_;
};

}  // namespace platform::internal
