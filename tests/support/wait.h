// Waiting for a condition with a deadline, instead of sleeping and hoping that it holds by then.
#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

// patience is how long a test waits for something that takes milliseconds on a quiet machine:
// generous, because a loaded machine or a sanitizer build is many times slower.
inline constexpr std::chrono::seconds patience{20};

// eventually checks `condition` every few milliseconds until it holds (true) or `deadline` has
// passed (false, after one last check).
[[nodiscard]] bool eventually(const std::function<bool()>& condition,
                              std::chrono::milliseconds deadline = patience);

}  // namespace testsupport
