// Running part of a test in a forked copy of the test process, so that it can have a terminal
// of its own, or none, and whatever it does to its process cannot touch the test's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

#include "support/wait.h"

namespace testsupport {

class Pty;

// Child runs `body` in a forked copy of this process and exits with its result. With a
// terminal, the child starts a session whose controlling terminal, standard input, output and
// error are the terminal's program side; the test's side is closed in the child.
class Child {
 public:
  explicit Child(const std::function<int()>& body, Pty* terminal = nullptr);
  // The destructor kills a child that is still running.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // wait waits for the child to end: its exit code, or -1 when it ended by a signal or had not
  // ended by the deadline.
  int wait(std::chrono::milliseconds deadline = patience);
  // running is whether the child has not ended yet.
  bool running();
  pid_t pid() const { return pid_; }

 private:
  bool reap(bool block);
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

// processEnded reports whether process `pid` has ended: it is gone, or a zombie that is not
// reaped yet (or never will be, where nothing reaps orphans).
bool processEnded(pid_t pid);

}  // namespace testsupport
