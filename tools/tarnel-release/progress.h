// Progress of the slow steps (hashing, compressing, checking) on standard error. On a terminal
// a bar is redrawn in place with the bytes done, the speed and the time left; otherwise one
// plain line says what each step did once it ends. Steps over small files show nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/base/io.h"

namespace release {

// progressThreshold is the size from which a step shows its progress.
inline constexpr uint64_t progressThreshold = 1 << 20;

class Progress {
 public:
  Progress();
  // A step that did not finish (it failed) leaves its last bar on a line of its own.
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // start begins a step over `total` bytes: "compressing agent.msi".
  void start(std::string what, uint64_t total);
  // advance counts `n` more bytes done; threads that share a step may call it at once.
  void advance(uint64_t n);
  // finish ends the step, saying what came of it ("142.1 MB served").
  void finish(std::string_view result);

 private:
  void draw(bool force);
  std::string rate(double seconds) const;

  std::mutex advancing_;
  bool terminal_;
  bool shown_ = false;
  std::string what_;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  std::chrono::steady_clock::time_point began_;
  std::chrono::steady_clock::time_point drawn_;
};

// ProgressWriter passes what is written on to `next` and counts it as done.
class ProgressWriter final : public base::Writer {
 public:
  ProgressWriter(base::Writer& next, Progress& progress) : next_(next), progress_(progress) {}
  base::Status write(std::string_view bytes) override;

 private:
  base::Writer& next_;
  Progress& progress_;
};

// ProgressReader passes on what is read from `from` and counts it as done.
class ProgressReader final : public base::Reader {
 public:
  ProgressReader(base::Reader& from, Progress& progress) : from_(from), progress_(progress) {}
  base::Result<size_t> read(std::span<char> buf) override;

 private:
  base::Reader& from_;
  Progress& progress_;
};

}  // namespace release
