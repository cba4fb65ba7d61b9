#include "support/wait.h"

#include <algorithm>
#include <thread>

namespace testsupport {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds maxPause{20};
  auto end = Clock::now() + deadline;
  for (std::chrono::milliseconds pause{1};; pause = std::min(pause * 2, maxPause)) {
    if (condition()) return true;
    if (Clock::now() >= end) return condition();
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace testsupport
