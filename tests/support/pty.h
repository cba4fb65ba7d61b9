// Driving a terminal program on a pseudo-terminal: what it draws is kept as it arrives, keys
// are typed into it, and a test waits for the screen to show something.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "support/wait.h"

namespace testsupport {

// Output keeps everything written to a file descriptor, read on a thread of its own until the
// stream ends. It does not own the descriptor.
class Output {
 public:
  explicit Output(int fd);
  // The destructor waits for the stream to end: close every writer first.
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // raw is everything read so far; screen is its last whole frame (see lastFrame).
  std::string raw();
  std::string screen();

  // waitFor waits until the screen shows `text` (or, with `shown` false, no longer shows it).
  [[nodiscard]] bool waitFor(std::string_view text, bool shown = true);
  // waitForEnd waits until everything read so far ends with `bytes`.
  [[nodiscard]] bool waitForEnd(std::string_view bytes);
  // waitForRaw waits until `condition` holds for everything read so far.
  [[nodiscard]] bool waitForRaw(const std::function<bool(std::string_view raw)>& condition);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::thread reader_;
};

// Pty is a pseudo-terminal of a given size whose output is kept from the start. Its reader
// thread starts at the first look at the output, so that a Child can be forked for it before:
// a fork while another thread runs can leave the child stuck on a lock that thread held.
class Pty {
 public:
  explicit Pty(int columns = 100, int rows = 40);
  // The destructor closes the terminal side; whatever else holds it must have let go.
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // slave is the terminal side a program draws on and reads keys from; master the test's side.
  int slave() const { return slave_; }
  int master() const { return master_; }

  // type writes `keys` as if typed.
  void type(std::string_view keys);
  // inputTaken waits until the program on the terminal side has read every byte typed.
  [[nodiscard]] bool inputTaken();

  std::string raw() { return output().raw(); }
  std::string screen() { return output().screen(); }
  [[nodiscard]] bool waitFor(std::string_view text, bool shown = true) {
    return output().waitFor(text, shown);
  }
  [[nodiscard]] bool waitForEnd(std::string_view bytes) { return output().waitForEnd(bytes); }
  [[nodiscard]] bool waitForRaw(const std::function<bool(std::string_view raw)>& condition) {
    return output().waitForRaw(condition);
  }

 private:
  Output& output();
  int master_ = -1;
  int slave_ = -1;
  std::unique_ptr<Output> output_;
};

// inputTaken waits until the reader of the terminal `tty` has taken every byte of input that
// was written to it (false at the deadline).
[[nodiscard]] bool inputTaken(int tty, std::chrono::milliseconds deadline = patience);

}  // namespace testsupport
