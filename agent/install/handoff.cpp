/*
 * Passes filled buffers from a producer to a consume callback on a worker thread, in order, with a
 * fixed set of buffers bounding memory. The producer alternates next() and pass(), then calls
 * finish() for the first error. If no thread starts, pass() consumes in place.
 */
#include "agent/install/internal/handoff.h"

#include <system_error>

namespace install::internal {

// `count` must be at least 1, or next() waits forever.
Handoff::Handoff(size_t count, size_t size, Consume consume)
    : consume_(std::move(consume)), size_(size) {
  for (size_t i = 0; i < count; i++) {
    // Left uninitialised: a buffer's pages cost nothing until bytes are put into them.
    storage_.emplace_back(new char[size]);
    free_.push_back(storage_.back().get());
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread: pass() consumes on the calling thread.
  }
}

Handoff::~Handoff() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
    // Drops queued buffers unconsumed; a consume_ call already running still completes before the
    // join.
    full_.clear();
  }
  filled_.notify_all();
  if (thread_.joinable()) thread_.join();
}

base::Result<std::span<char>> Handoff::next() {
  std::unique_lock lock(mutex_);
  emptied_.wait(lock, [&] { return !free_.empty() || failure_; });
  if (failure_) return *failure_;
  current_ = free_.front();
  free_.pop_front();
  return std::span<char>(current_, size_);
}

void Handoff::pass(size_t n) {
  char* buffer = current_;
  current_ = nullptr;
  if (!thread_.joinable()) {
    if (!failure_) {
      if (auto st = consume_(std::string_view(buffer, n)); !st) failure_ = st.error();
    }
    free_.push_back(buffer);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    full_.emplace_back(buffer, n);
  }
  filled_.notify_one();
}

base::Status Handoff::finish() {
  {
    std::unique_lock lock(mutex_);
    // run() pops a buffer before consuming it, so an empty full_ alone does not mean the work is
    // done.
    emptied_.wait(lock, [&] { return full_.empty() && busy_ == 0; });
    ending_ = true;
  }
  filled_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (failure_) return *failure_;
  return {};
}

void Handoff::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    filled_.wait(lock, [&] { return !full_.empty() || ending_; });
    if (full_.empty()) return;
    auto [buffer, n] = full_.front();
    full_.pop_front();
    busy_++;
    // After a failure, later buffers are recycled unconsumed, which keeps the first error and lets
    // finish() see the queue drain.
    bool failed = failure_.has_value();
    // Unlocked, so the producer can fill and queue other buffers during consume_.
    lock.unlock();
    std::optional<base::Error> err;
    if (!failed) {
      if (auto st = consume_(std::string_view(buffer, n)); !st) err = st.error();
    }
    lock.lock();
    if (err) failure_ = std::move(err);
    busy_--;
    free_.push_back(buffer);
    emptied_.notify_all();
  }
}

}  // namespace install::internal
