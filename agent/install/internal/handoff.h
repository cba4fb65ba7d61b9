// Handing filled buffers to a thread of their own: the fetcher's writes and digest and the
// expansion's writes run beside the work that produces their bytes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/base/error.h"

namespace install::internal {

// Handoff is a bounded ring of buffers between the calling thread, which fills them, and a
// consumer thread, which takes them in the order they were filled and gives them back. The
// fixed number of buffers bounds the memory and how far the filling gets ahead. When no thread
// can be started, passing a buffer consumes it on the calling thread.
class Handoff {
 public:
  // Consume takes one buffer's bytes; after its first failure nothing more is consumed.
  using Consume = std::function<base::Status(std::string_view)>;

  Handoff(size_t count, size_t size, Consume consume);
  // The destructor drops what was passed and not yet consumed, and waits for the thread.
  ~Handoff();
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  // next waits for an empty buffer and returns it, or the consumer's failure once it failed.
  base::Result<std::span<char>> next();
  // pass hands the first `n` bytes of the buffer that next() returned to the consumer.
  void pass(size_t n);
  // finish waits until everything passed is consumed and returns the consumer's failure, if
  // it failed.
  base::Status finish();

 private:
  void run();

  Consume consume_;
  size_t size_;
  std::vector<std::unique_ptr<char[]>> storage_;
  char* current_ = nullptr;  // the buffer next() returned, until it is passed

  std::mutex mutex_;
  std::condition_variable filled_;   // a buffer was passed, or the thread is to end
  std::condition_variable emptied_;  // a buffer came back
  std::deque<char*> free_;
  std::deque<std::pair<char*, size_t>> full_;
  size_t busy_ = 0;  // buffers the consumer holds
  std::optional<base::Error> failure_;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace install::internal
