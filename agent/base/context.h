// Context: a cancellation flag that long operations check as they go (every HTTP request, the
// unpacking of the payload); a stop signal sets it (platform::Interruption).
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
