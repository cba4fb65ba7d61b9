#include "support/pty.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/terminal_text.h"

namespace testsupport {

Output::Output(int fd) {
  reader_ = std::thread([this, fd] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      out_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
  });
}

Output::~Output() {
  reader_.join();
}

std::string Output::raw() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Output::screen() {
  std::lock_guard lock(mu_);
  return lastFrame(out_);
}

bool Output::waitFor(std::string_view text, bool shown) {
  return waitForRaw([&](std::string_view raw) { return lastFrame(raw).contains(text) == shown; });
}

bool Output::waitForEnd(std::string_view bytes) {
  return waitForRaw([&](std::string_view raw) { return raw.ends_with(bytes); });
}

bool Output::waitForRaw(const std::function<bool(std::string_view raw)>& condition) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, patience, [&] { return condition(out_); });
}

Pty::Pty(int columns, int rows) {
  winsize size{};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = static_cast<unsigned short>(rows);
  EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &size), 0)
      << "openpty: " << std::strerror(errno);
}

Output& Pty::output() {
  if (!output_) output_ = std::make_unique<Output>(master_);
  return *output_;
}

Pty::~Pty() {
  ::close(slave_);  // once nothing holds the terminal side, the reader's read fails and it ends
  output_.reset();
  ::close(master_);
}

void Pty::type(std::string_view keys) {
  while (!keys.empty()) {
    ssize_t n = ::write(master_, keys.data(), keys.size());
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << "type into the terminal: " << std::strerror(errno);
    keys.remove_prefix(static_cast<size_t>(n));
  }
}

bool Pty::inputTaken() {
  return testsupport::inputTaken(slave_);
}

bool inputTaken(int tty, std::chrono::milliseconds deadline) {
  // poll, unlike FIONREAD, first moves what was written on the other side into the terminal's
  // input queue, so a byte on its way is never taken for one already read.
  return eventually(
      [tty] {
        pollfd p{tty, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
      },
      deadline);
}

}  // namespace testsupport
