// The stop signals are blocked in every thread and taken with sigwait on one thread, so that an
// interrupted run can still pass the signal on, wait for its script and clean up after itself.
#include "agent/platform/internal/posix/signals.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/platform/internal/interrupt.h"

namespace platform::internal {

namespace {

struct Stop {
  int number;
  std::string_view name;
};
constexpr std::array<Stop, 3> stops{{{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}}};

struct Groups {
  std::mutex mu;
  std::vector<pid_t> running;
};

Groups& groups() {
  static Groups g;
  return g;
}

sigset_t& savedMask() {
  static sigset_t mask = [] {
    sigset_t none;
    sigemptyset(&none);
    return none;
  }();
  return mask;
}

void passOn(int number) {
  Groups& g = groups();
  std::lock_guard lock(g.mu);
  for (pid_t group : g.running) ::kill(-group, number);
}

// endAsBefore lets the signal's default action end the process, as it did before any run.
[[noreturn]] void endAsBefore(int number) {
  ::signal(number, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, number);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(number);
  ::_exit(128 + number);  // not reached: the default action of every watched signal ends us
}

void take(sigset_t watched) {
  for (;;) {
    int number = 0;
    if (::sigwait(&watched, &number) != 0) continue;
    auto stop = std::find_if(stops.begin(), stops.end(),
                             [number](const Stop& s) { return s.number == number; });
    if (stop == stops.end()) continue;
    if (!internal::interrupt(number, stop->name)) endAsBefore(number);
    passOn(number);
  }
}

}  // namespace

void watchSignals() {
  ::pthread_sigmask(SIG_SETMASK, nullptr, &savedMask());
  sigset_t watched;
  sigemptyset(&watched);
  for (const Stop& s : stops) {
    struct sigaction old {};
    // A signal ignored from the start (nohup) stays ignored, here and in the programs we start.
    if (::sigaction(s.number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaddset(&watched, s.number);
  }
  if (::pthread_sigmask(SIG_BLOCK, &watched, nullptr) != 0) return;
  try {
    std::thread(take, watched).detach();
  } catch (const std::system_error&) {
    // Without the thread nothing would take them: they act as they did before.
    ::pthread_sigmask(SIG_UNBLOCK, &watched, nullptr);
  }
}

const sigset_t& startMask() {
  return savedMask();
}

RunningGroup::RunningGroup(pid_t group) : group_(group) {
  {
    Groups& g = groups();
    std::lock_guard lock(g.mu);
    g.running.push_back(group_);
  }
  internal::withInterruptSignal([this](int number) {
    if (number != 0) ::kill(-group_, number);
  });
}

RunningGroup::~RunningGroup() {
  Groups& g = groups();
  std::lock_guard lock(g.mu);
  std::erase(g.running, group_);
}

}  // namespace platform::internal
