// Context: the cancellation context that every HTTP request takes.
#pragma once

#include <atomic>

namespace base {

struct Context {
  std::atomic<bool> cancelled{false};
};

// background is a context that is never cancelled.
inline Context& background() {
  static Context never;
  return never;
}

}  // namespace base
