// Interruption's state: which run is watched and which signal interrupted a run, kept after
// the run for the code that outlives it. The system's watcher reports signals through
// internal::interrupt.
#include "agent/platform/internal/interrupt.h"

#include <mutex>

#include "agent/platform/platform.h"

namespace platform {

namespace {

struct Watched {
  std::mutex mu;
  base::Context* ctx = nullptr;
  int number = 0;
  std::string name;
};

Watched& watched() {
  static Watched w;
  return w;
}

}  // namespace

namespace internal {

bool interrupt(int number, std::string_view name) {
  Watched& w = watched();
  std::lock_guard lock(w.mu);
  if (w.ctx == nullptr) return false;
  if (w.number == 0) {
    w.number = number;
    w.name = name;
  }
  w.ctx->cancelled.store(true);
  return true;
}

void withInterruptSignal(const std::function<void(int)>& f) {
  Watched& w = watched();
  std::lock_guard lock(w.mu);
  f(w.number);
}

}  // namespace internal

Interruption::Interruption(base::Context& ctx) {
  Watched& w = watched();
  std::lock_guard lock(w.mu);
  w.ctx = &ctx;
}

Interruption::~Interruption() {
  Watched& w = watched();
  std::lock_guard lock(w.mu);
  w.ctx = nullptr;
}

std::optional<std::string> stopSignal() {
  Watched& w = watched();
  std::lock_guard lock(w.mu);
  if (w.number == 0) return std::nullopt;
  return w.name;
}

}  // namespace platform
