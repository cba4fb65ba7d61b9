#include "tools/tarnel-release/progress.h"

#include <fmt/core.h>

#include "agent/platform/platform.h"
#include "tools/tarnel-release/shared.h"

namespace release {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto redrawEvery = std::chrono::milliseconds(100);
constexpr int barWidth = 24;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string clock(double seconds) {
  auto s = static_cast<uint64_t>(seconds + 0.5);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

}  // namespace

Progress::Progress() : terminal_(platform::errorIsTerminal()) {}

Progress::~Progress() {
  if (shown_ && terminal_) fmt::print(stderr, "\n");
}

void Progress::start(std::string what, uint64_t total) {
  if (shown_ && terminal_) fmt::print(stderr, "\n");
  what_ = std::move(what);
  total_ = total;
  done_ = 0;
  shown_ = total >= progressThreshold;
  began_ = Clock::now();
  draw(true);
}

void Progress::advance(uint64_t n) {
  std::lock_guard lock(advancing_);
  done_ += n;
  draw(false);
}

std::string Progress::rate(double seconds) const {
  return sizeText(static_cast<uint64_t>(static_cast<double>(done_) / std::max(seconds, 1e-3))) +
         "/s";
}

void Progress::draw(bool force) {
  if (!shown_ || !terminal_) return;
  if (!force && Clock::now() - drawn_ < redrawEvery) return;
  drawn_ = Clock::now();
  double seconds = secondsSince(began_);
  double part = total_ == 0 ? 1 : static_cast<double>(done_) / static_cast<double>(total_);
  int filled = static_cast<int>(part * barWidth);
  std::string left =
      done_ == 0
          ? "--:--"
          : clock(seconds * static_cast<double>(total_ - done_) / static_cast<double>(done_));
  fmt::print(stderr, "\r\x1b[K{} [{}{}] {} of {}, {}, {} left", what_, std::string(filled, '#'),
             std::string(barWidth - filled, '.'), sizeText(done_), sizeText(total_), rate(seconds),
             left);
  std::fflush(stderr);
}

void Progress::finish(std::string_view result) {
  if (!shown_) return;
  double seconds = secondsSince(began_);
  fmt::print(stderr, "{}{}: {} in {:.1f} s ({}), {}\n", terminal_ ? "\r\x1b[K" : "", what_,
             sizeText(done_), seconds, rate(seconds), result);
  shown_ = false;
}

base::Status ProgressWriter::write(std::string_view bytes) {
  if (auto st = next_.write(bytes); !st) return st;
  progress_.advance(bytes.size());
  return {};
}

base::Result<size_t> ProgressReader::read(std::span<char> buf) {
  auto n = from_.read(buf);
  if (n) progress_.advance(*n);
  return n;
}

}  // namespace release
