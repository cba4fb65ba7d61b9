// The task dialog on a terminal: the dialog on given streams, so that a test can run it on a
// pseudo-terminal (TaskDialog opens the process's terminal and runs it there), and the
// drawing and keys it is made of.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/platform/taskdialog.h"

namespace platform::internal {

// The HRESULTs of a dialog that could not be shown, as Windows would give them.
inline constexpr uint32_t eHandle = 0x80070006;        // no terminal to draw on
inline constexpr uint32_t eNotSupported = 0x80070032;  // TERM unset or dumb

// Terminal is where a dialog draws and reads keys. Raw mode and the alternate screen are set
// only when `in` is a terminal; the size comes from `out`, else 80 by 24.
struct Terminal {
  int in;
  int out;
};

class TerminalLoop;

// TerminalDialog is TaskDialog on a given terminal, with the same operations.
class TerminalDialog {
 public:
  explicit TerminalDialog(DialogEvents& events) : events_(events) {}
  TerminalDialog(const TerminalDialog&) = delete;
  TerminalDialog& operator=(const TerminalDialog&) = delete;

  // show is TaskDialog::show on `terminal`, which stays open.
  base::Result<DialogButton> show(Terminal terminal, const DialogPage& first);
  void setContent(std::string_view text);
  void navigate(const DialogPage& page);
  void cancel();

 private:
  // Sent is one operation from another thread, run on the dialog's thread.
  struct Sent {
    const std::function<void(TerminalLoop&)>& operation;
    bool done = false;
  };

  // run runs `operation` on the dialog's thread while the dialog runs.
  void run(const std::function<void(TerminalLoop&)>& operation);
  // serve runs the operations sent so far; the loop calls it on the dialog's thread.
  void serve(TerminalLoop& loop);
  void open(TerminalLoop& loop, int wake);
  // close lets every sender still waiting go, its operation not run.
  void close();

  DialogEvents& events_;
  std::mutex mu_;
  std::condition_variable cv_;
  TerminalLoop* loop_ = nullptr;  // the running dialog
  std::thread::id thread_;        // the dialog's thread
  int wake_ = -1;                 // written to when an operation waits
  std::deque<Sent*> queue_;
};

// Control is one button of a page as the terminal shows it.
struct Control {
  DialogButton button;
  std::string_view label;
  bool greyed;
};

// controlsOf are the buttons that `buttons` shows, in order; the first is the default.
std::span<const Control> controlsOf(DialogButtons buttons);

// focusDetails is the focus value of the details control; other values index the buttons.
inline constexpr int focusDetails = -1;

// View is what the dialog shows beyond its page.
struct View {
  bool expanded = false;  // the details are shown
  int focus = 0;
  int marqueeStep = 0;
};

// Frame is one drawn page: the bytes that redraw the whole screen and where the progress bar
// is, so that a marquee step redraws the bar alone.
struct Frame {
  std::string bytes;
  int barRow = 0;  // 1-based; 0 when no bar is shown
  int barColumn = 0;
  int barWidth = 0;
};

// drawFrame lays out `page` for a terminal of `columns` by `rows`. Its texts are drawn with
// every control character but line feeds and tabs replaced, so that no text can drive the
// terminal.
Frame drawFrame(const DialogPage& page, const View& view, int columns, int rows);

// drawBar redraws the bar of `frame` at marquee step `step`; empty when there is no bar.
std::string drawBar(const Frame& frame, int step);

// wrap cuts `text` into lines of at most `width` characters, at spaces where it can.
std::vector<std::string> wrap(std::string_view text, size_t width);

enum class Key { next, previous, press, cancel };

// takeKeys removes the complete keys at the front of `pending` and returns them. A lone ESC
// stays pending, as it may begin a sequence, unless `final` says no more bytes followed it.
std::vector<Key> takeKeys(std::string& pending, bool final);

}  // namespace platform::internal
