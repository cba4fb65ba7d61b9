// The task dialog on a terminal: the page drawn with ANSI escapes and the keys of a dialog,
// and the operations of other threads run on the dialog's thread while they wait, as
// SendMessageW runs them on Windows.
#include "agent/platform/taskdialog.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "agent/platform/internal/errors.h"
#include "agent/platform/internal/taskdialog_terminal.h"
#include "agent/platform/platform.h"

namespace platform {

using internal::sysError;

namespace internal {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds marqueeStep{marqueeStepMs};
constexpr milliseconds idleWakeup{250};  // how soon a resized terminal is redrawn
constexpr milliseconds escapeWait{50};   // how long a lone ESC waits for the rest of a sequence

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a terminal that went away shows nothing more
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Screen puts a terminal into raw mode on the alternate screen and restores it on destruction.
class Screen {
 public:
  explicit Screen(Terminal t) : t_(t) {
    termios mode;
    if (::isatty(t_.in) && ::tcgetattr(t_.in, &mode) == 0) {
      saved_ = mode;
      mode.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
      mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
      mode.c_cc[VMIN] = 1;
      mode.c_cc[VTIME] = 0;
      ::tcsetattr(t_.in, TCSANOW, &mode);
    }
    if (::isatty(t_.out)) writeAll(t_.out, "\x1b[?1049h\x1b[?25l");
  }
  ~Screen() {
    if (::isatty(t_.out)) writeAll(t_.out, "\x1b[0m\x1b[2J\x1b[?25h\x1b[?1049l");
    if (saved_) ::tcsetattr(t_.in, TCSANOW, &*saved_);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

 private:
  Terminal t_;
  std::optional<termios> saved_;
};

// WakePipe wakes the dialog: an operation sent from another thread writes a byte into it.
struct WakePipe {
  WakePipe() = default;
  ~WakePipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  std::array<int, 2> fds{-1, -1};
};

}  // namespace

// TerminalLoop is the running dialog; everything in it happens on the dialog's thread.
class TerminalLoop {
 public:
  TerminalLoop(Terminal t, const DialogPage& first, DialogEvents& events, int wake)
      : term_(t), page_(first), events_(events), wake_(wake) {
    begin();
  }

  bool closing() const { return closing_; }
  DialogButton pressed() const { return pressed_; }

  // turn draws what changed, then waits for a key, a wake-up, a marquee step or a resize.
  void turn() {
    draw();
    wait();
  }

  void setContent(std::string_view text) {
    page_.content = text;
    dirty_ = true;
  }

  void navigate(const DialogPage& page) {
    page_ = page;
    begin();
  }

  void press(DialogButton button) {
    if (closing_ || !events_.buttonPressed(button)) return;
    closing_ = true;
    pressed_ = button;
  }

 private:
  // begin starts a page: details hidden, the focus on its first button, the marquee at rest.
  void begin() {
    view_ = {};
    nextStep_ = Clock::now() + marqueeStep;
    dirty_ = true;
  }

  void draw() {
    winsize size{};
    int cols = 80;
    int rows = 24;
    if (::ioctl(term_.out, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
      cols = size.ws_col;
      rows = size.ws_row;
    }
    if (cols != cols_ || rows != rows_) dirty_ = true;
    if (!dirty_ || closing_) return;
    cols_ = cols;
    rows_ = rows;
    frame_ = drawFrame(page_, view_, cols, rows);
    writeAll(term_.out, frame_.bytes);
    dirty_ = false;
  }

  void wait() {
    if (closing_) return;
    Clock::time_point now = Clock::now();
    Clock::time_point until = now + idleWakeup;
    if (page_.marquee) until = std::min(until, nextStep_);
    if (!pending_.empty()) until = std::min(until, escapeDeadline_);
    auto ms = std::chrono::ceil<milliseconds>(std::max(until - now, Clock::duration::zero()));
    std::array<pollfd, 2> fds{{{wake_, POLLIN, 0}, {inputOpen_ ? term_.in : -1, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), static_cast<int>(ms.count())) > 0) {
      char drain[64];
      while (fds[0].revents != 0 && ::read(wake_, drain, sizeof drain) > 0) {
      }
      if (fds[1].revents != 0) readKeys();
    }
    now = Clock::now();
    if (!pending_.empty() && now >= escapeDeadline_) keys(takeKeys(pending_, true));
    if (page_.marquee && now >= nextStep_) stepMarquee(now);
  }

  void readKeys() {
    char buf[256];
    ssize_t n = ::read(term_.in, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      inputOpen_ = false;  // the terminal is gone: no key will come again
      return;
    }
    pending_.append(buf, static_cast<size_t>(n));
    keys(takeKeys(pending_, false));
    escapeDeadline_ = Clock::now() + escapeWait;
  }

  void keys(const std::vector<Key>& ks) {
    for (Key k : ks) {
      if (closing_) return;
      key(k);
    }
  }

  void key(Key k) {
    dirty_ = true;
    switch (k) {
      case Key::next:
        moveFocus(1);
        return;
      case Key::previous:
        moveFocus(-1);
        return;
      case Key::press:
        activate();
        return;
      case Key::cancel:
        escape();
        return;
    }
  }

  // moveFocus goes round the details control (when there is one) and the buttons not greyed.
  void moveFocus(int direction) {
    std::span<const Control> controls = controlsOf(page_.buttons);
    std::vector<int> ring;
    if (!page_.details.empty()) ring.push_back(focusDetails);
    for (size_t i = 0; i < controls.size(); i++) {
      if (!controls[i].greyed) ring.push_back(static_cast<int>(i));
    }
    if (ring.empty()) return;
    auto at = std::find(ring.begin(), ring.end(), view_.focus);
    size_t pos = at == ring.end() ? 0 : static_cast<size_t>(at - ring.begin());
    pos = (pos + ring.size() + static_cast<size_t>(direction)) % ring.size();
    view_.focus = ring[pos];
  }

  void activate() {
    if (view_.focus == focusDetails) {
      view_.expanded = !view_.expanded;
      return;
    }
    const Control& focused = controlsOf(page_.buttons)[static_cast<size_t>(view_.focus)];
    if (!focused.greyed) press(focused.button);
  }

  // escape presses Cancel or Close where the page has one that is not greyed, and nothing else.
  void escape() {
    for (const Control& c : controlsOf(page_.buttons)) {
      bool closes = c.button == DialogButton::cancel || c.button == DialogButton::close;
      if (closes && !c.greyed) press(c.button);
    }
  }

  void stepMarquee(Clock::time_point now) {
    view_.marqueeStep++;
    nextStep_ = std::max(nextStep_ + marqueeStep, now);
    if (!dirty_) writeAll(term_.out, drawBar(frame_, view_.marqueeStep));
  }

  Terminal term_;
  DialogPage page_;
  DialogEvents& events_;
  int wake_;
  View view_;
  bool dirty_ = true;
  bool closing_ = false;
  DialogButton pressed_ = DialogButton::cancel;
  int cols_ = 0;
  int rows_ = 0;
  Frame frame_;
  Clock::time_point nextStep_;
  std::string pending_;  // key bytes not yet decoded
  Clock::time_point escapeDeadline_;
  bool inputOpen_ = true;
};

base::Result<DialogButton> TerminalDialog::show(Terminal terminal, const DialogPage& first) {
  WakePipe wake;
  if (::pipe2(wake.fds.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    return sysError("pipe2", {}, static_cast<uint32_t>(errno));
  }
  Screen screen(terminal);
  TerminalLoop loop(terminal, first, events_, wake.fds[0]);
  open(loop, wake.fds[1]);
  events_.created();
  while (!loop.closing()) {
    serve(loop);
    loop.turn();
  }
  close();
  return loop.pressed();
}

void TerminalDialog::setContent(std::string_view text) {
  run([&](TerminalLoop& loop) { loop.setContent(text); });
}

void TerminalDialog::navigate(const DialogPage& page) {
  run([&](TerminalLoop& loop) { loop.navigate(page); });
}

void TerminalDialog::cancel() {
  run([](TerminalLoop& loop) { loop.press(DialogButton::cancel); });
}

void TerminalDialog::run(const std::function<void(TerminalLoop&)>& operation) {
  std::unique_lock lock(mu_);
  if (loop_ == nullptr) return;
  if (thread_ == std::this_thread::get_id()) {
    TerminalLoop& loop = *loop_;
    lock.unlock();
    return operation(loop);
  }
  Sent sent{operation};
  queue_.push_back(&sent);
  char byte = 1;
  ssize_t ignored = ::write(wake_, &byte, 1);  // a full pipe already holds a wake-up
  (void)ignored;
  cv_.wait(lock, [&] { return sent.done; });
}

void TerminalDialog::serve(TerminalLoop& loop) {
  for (;;) {
    Sent* sent;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return;
      sent = queue_.front();
      queue_.pop_front();
    }
    sent->operation(loop);
    {
      std::lock_guard lock(mu_);
      sent->done = true;
    }
    cv_.notify_all();
  }
}

void TerminalDialog::open(TerminalLoop& loop, int wake) {
  std::lock_guard lock(mu_);
  loop_ = &loop;
  thread_ = std::this_thread::get_id();
  wake_ = wake;
}

void TerminalDialog::close() {
  {
    std::lock_guard lock(mu_);
    loop_ = nullptr;
    for (Sent* sent : queue_) sent->done = true;
    queue_.clear();
  }
  cv_.notify_all();
}

namespace {

// openTerminal opens the terminal to draw on: the controlling terminal, else the one on
// standard error; -1 when there is none.
int openTerminal() {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) return fd;
  if (!::isatty(2)) return -1;
  char name[256];
  if (::ttyname_r(2, name, sizeof name) != 0) return -1;
  return ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
}

bool usableTerm() {
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

}  // namespace
}  // namespace internal

struct TaskDialog::State {
  explicit State(DialogEvents& events) : terminal(events) {}
  internal::TerminalDialog terminal;
};

base::Status bindTaskDialog() {
  return {};
}

TaskDialog::TaskDialog(DialogEvents& events) : state_(std::make_unique<State>(events)) {}

TaskDialog::~TaskDialog() = default;

base::Result<DialogButton> TaskDialog::show(const DialogPage& first) {
  int fd = internal::openTerminal();
  if (fd < 0) {
    return base::typedError(SysError{internal::eHandle}, "task dialog: no terminal to draw on");
  }
  base::Result<DialogButton> shown =
      base::typedError(SysError{internal::eNotSupported}, "task dialog: TERM is unset or dumb");
  if (internal::usableTerm()) shown = state_->terminal.show({fd, fd}, first);
  ::close(fd);
  return shown;
}

void TaskDialog::setContent(std::string_view text) {
  state_->terminal.setContent(text);
}

void TaskDialog::navigate(const DialogPage& page) {
  state_->terminal.navigate(page);
}

void TaskDialog::cancel() {
  state_->terminal.cancel();
}

}  // namespace platform
