// The task dialog on a terminal: TaskDialogIndirect's modal loop and SendMessageW's rule that a
// message sent from another thread runs on the window's thread while the sender waits.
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
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/platform/posix/taskdialog_page.h"
#include "agent/platform/posix/taskdialog_screen.h"
#include "agent/platform/posix/taskdialog_terminal.h"

namespace platform {
namespace taskdialog {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int32_t eFail = static_cast<int32_t>(0x80004005);

// tdeContent through tdeMainInstruction.
constexpr size_t elementCount = 4;

constexpr milliseconds timerInterval{200};
constexpr milliseconds idleWakeup{250};  // how soon a resized terminal is redrawn
constexpr milliseconds escapeWait{50};   // how long a lone ESC waits for the rest of a sequence
constexpr int defaultMarqueeMs = 30;

class Dialog;

// Sent is one message from another thread, answered on the dialog's thread.
struct Sent {
  uint32_t msg;
  uintptr_t wParam;
  intptr_t lParam;
  intptr_t result = 0;
  bool done = false;
};

// Window is the part of a dialog that other threads reach: its handle, its thread and the
// messages sent to it.
struct Window {
  uintptr_t hwnd = 0;
  std::thread::id thread;
  Dialog* dialog = nullptr;  // used on `thread` only
  std::array<int, 2> wake{-1, -1};
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Sent*> queue;
  bool closed = false;

  ~Window() {
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }
};

struct Registry {
  std::mutex mu;
  std::map<uintptr_t, std::shared_ptr<Window>> windows;
  uintptr_t next = 0x10010;  // handles are never reused, so a closed window stays closed
};

Registry& registry() {
  static Registry r;
  return r;
}

std::shared_ptr<Window> openWindow() {
  auto w = std::make_shared<Window>();
  if (::pipe2(w->wake.data(), O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  w->thread = std::this_thread::get_id();
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  w->hwnd = r.next;
  r.next += 0x10;
  r.windows[w->hwnd] = w;
  return w;
}

std::shared_ptr<Window> findWindow(uintptr_t hwnd) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.windows.find(hwnd);
  return it == r.windows.end() ? nullptr : it->second;
}

// closeWindow answers every message still waiting with 0 and forgets the handle.
void closeWindow(Window& w) {
  {
    std::lock_guard lock(w.mu);
    w.closed = true;
    for (Sent* s : w.queue) s->done = true;
    w.queue.clear();
  }
  w.cv.notify_all();
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.windows.erase(w.hwnd);
}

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

// Dialog is the running dialog; everything in it happens on the dialog's thread.
class Dialog {
 public:
  Dialog(Terminal t, Page page, const uint8_t* config, std::shared_ptr<Window> window)
      : term_(t), config_(config), page_(std::move(page)), window_(std::move(window)) {
    window_->dialog = this;
  }

  int32_t run() {
    begin();
    notify(tdnCreated);
    while (!closing_) {
      serveSent();
      draw();
      wait();
    }
    notify(tdnDestroyed);
    closeWindow(*window_);
    return pressed_;
  }

  intptr_t handle(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    if (closing_) return 0;
    switch (msg) {
      case tdmNavigatePage:
        navigate(reinterpret_cast<const uint8_t*>(lParam));
        break;
      case tdmClickButton:
        press(static_cast<int32_t>(wParam));
        break;
      case tdmSetProgressBarMarquee:
        state_.marquee = wParam != 0;
        marqueeEvery_ = milliseconds(lParam > 0 ? lParam : defaultMarqueeMs);
        nextStep_ = Clock::now() + marqueeEvery_;
        break;
      case tdmSetElementText:
        if (wParam < elementCount) texts_[wParam] = readText(static_cast<uintptr_t>(lParam));
        break;
      case tdmEnableButton:
        if (lParam != 0) {
          state_.disabled.erase(static_cast<int32_t>(wParam));
        } else {
          state_.disabled.insert(static_cast<int32_t>(wParam));
        }
        break;
      default:
        return 0;
    }
    dirty_ = true;
    return 0;
  }

 private:
  // begin starts the page and tells the callback that the dialog is made; it runs when the
  // dialog opens and again for every page it navigates to.
  void begin() {
    state_ = {};
    state_.expanded = (page_.flags & tdfExpandedByDefault) != 0;
    state_.focus = static_cast<int>(page_.defaultIndex);
    texts_ = {};
    timerStart_ = Clock::now();
    nextTimer_ = timerStart_ + timerInterval;
    dirty_ = true;
    notify(tdnDialogConstructed);
  }

  void navigate(const uint8_t* config) {
    std::optional<Page> page = readPage(config);
    if (!page) return;
    config_ = config;
    page_ = std::move(*page);
    begin();
    notify(tdnNavigated);
  }

  intptr_t notify(uint32_t notification, uintptr_t wParam = 0) {
    dirty_ = true;
    TaskDialogCallback callback = page_.callback;
    if (callback == nullptr) return sOk;
    return callback(window_->hwnd, notification, wParam, 0, page_.refData);
  }

  void serveSent() {
    char drain[64];
    while (::read(window_->wake[0], drain, sizeof drain) > 0) {
    }
    for (;;) {
      Sent* s;
      {
        std::lock_guard lock(window_->mu);
        if (window_->queue.empty()) return;
        s = window_->queue.front();
        window_->queue.pop_front();
      }
      intptr_t result = handle(s->msg, s->wParam, s->lParam);
      {
        std::lock_guard lock(window_->mu);
        s->result = result;
        s->done = true;
      }
      window_->cv.notify_all();
    }
  }

  // shown is the page as it stands: read again from its bytes, as Windows may read them at any
  // time while the dialog exists, with the texts that messages replaced.
  Page shown() {
    if (std::optional<Page> page = readPage(config_)) page_ = std::move(*page);
    Page p = page_;
    std::array<std::string*, elementCount> fields{&p.content, &p.expanded, &p.footer,
                                                  &p.instruction};
    for (size_t i = 0; i < elementCount; i++) {
      if (texts_[i]) *fields[i] = *texts_[i];
    }
    return p;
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
    frame_ = drawFrame(shown(), state_, cols, rows);
    writeAll(term_.out, frame_.bytes);
    dirty_ = false;
  }

  void wait() {
    if (closing_) return;
    Clock::time_point now = Clock::now();
    Clock::time_point until = now + idleWakeup;
    if (state_.marquee) until = std::min(until, nextStep_);
    if (page_.flags & tdfCallbackTimer) until = std::min(until, nextTimer_);
    if (!pending_.empty()) until = std::min(until, escapeDeadline_);
    auto ms = std::chrono::ceil<milliseconds>(std::max(until - now, Clock::duration::zero()));
    std::array<pollfd, 2> fds{
        {{window_->wake[0], POLLIN, 0}, {inputOpen_ ? term_.in : -1, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), static_cast<int>(ms.count())) > 0 && fds[1].revents != 0) {
      readKeys();
    }
    now = Clock::now();
    if (!pending_.empty() && now >= escapeDeadline_) keys(takeKeys(pending_, true));
    if (state_.marquee && now >= nextStep_) stepMarquee(now);
    if ((page_.flags & tdfCallbackTimer) && now >= nextTimer_ && !closing_) tick(now);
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
        cancel();
        return;
    }
  }

  bool enabled(size_t button) const {
    return button < page_.buttons.size() && !state_.disabled.contains(page_.buttons[button].id);
  }

  // moveFocus goes round the details control (when there is one) and the enabled buttons.
  void moveFocus(int direction) {
    std::vector<int> ring;
    if (!page_.expanded.empty()) ring.push_back(focusDetails);
    for (size_t i = 0; i < page_.buttons.size(); i++) ring.push_back(static_cast<int>(i));
    auto at = std::find(ring.begin(), ring.end(), state_.focus);
    size_t pos = at == ring.end() ? 0 : static_cast<size_t>(at - ring.begin());
    for (size_t n = 0; n < ring.size(); n++) {
      pos = (pos + ring.size() + static_cast<size_t>(direction)) % ring.size();
      if (ring[pos] == focusDetails || enabled(static_cast<size_t>(ring[pos]))) {
        state_.focus = ring[pos];
        return;
      }
    }
  }

  void activate() {
    if (state_.focus == focusDetails) {
      state_.expanded = !state_.expanded;
      notify(tdnExpandoButtonClicked, state_.expanded ? 1 : 0);
      return;
    }
    size_t button = static_cast<size_t>(state_.focus);
    if (enabled(button)) press(page_.buttons[button].id);
  }

  // cancel is Escape: it presses Cancel, else Close; a page without either closes this way only
  // when it allows cancellation.
  void cancel() {
    for (int32_t id : {idCancel, idClose}) {
      auto it = std::find_if(page_.buttons.begin(), page_.buttons.end(),
                             [&](const Button& b) { return b.id == id; });
      if (it != page_.buttons.end()) {
        if (!state_.disabled.contains(id)) press(id);
        return;
      }
    }
    if (page_.flags & tdfAllowDialogCancellation) press(idCancel);
  }

  void press(int32_t id) {
    intptr_t answer = notify(tdnButtonClicked, static_cast<uintptr_t>(static_cast<intptr_t>(id)));
    if (answer == sFalse) return;
    closing_ = true;
    pressed_ = id;
  }

  void stepMarquee(Clock::time_point now) {
    state_.marqueeStep++;
    nextStep_ = std::max(nextStep_ + marqueeEvery_, now);
    if (!dirty_) writeAll(term_.out, drawBar(frame_, true, state_.marqueeStep));
  }

  void tick(Clock::time_point now) {
    auto elapsed = std::chrono::duration_cast<milliseconds>(now - timerStart_);
    if (notify(tdnTimer, static_cast<uintptr_t>(elapsed.count())) == sFalse) timerStart_ = now;
    nextTimer_ = now + timerInterval;
  }

  Terminal term_;
  const uint8_t* config_;
  Page page_;
  std::shared_ptr<Window> window_;
  State state_;
  std::array<std::optional<std::string>, elementCount> texts_;
  bool dirty_ = true;
  bool closing_ = false;
  int32_t pressed_ = 0;
  int cols_ = 0;
  int rows_ = 0;
  Frame frame_;
  milliseconds marqueeEvery_{defaultMarqueeMs};
  Clock::time_point nextStep_;
  Clock::time_point timerStart_;
  Clock::time_point nextTimer_;
  std::string pending_;  // key bytes not yet decoded
  Clock::time_point escapeDeadline_;
  bool inputOpen_ = true;
};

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

int32_t run(Terminal terminal, const uint8_t* config, int32_t* pressedButton) {
  std::optional<Page> page = readPage(config);
  if (!page) return eInvalidArg;
  std::shared_ptr<Window> window = openWindow();
  if (!window) return eFail;
  int32_t pressed;
  {
    Screen screen(terminal);
    Dialog dialog(terminal, std::move(*page), config, window);
    pressed = dialog.run();
  }
  if (pressedButton != nullptr) *pressedButton = pressed;
  return 0;
}

}  // namespace taskdialog

base::Status bindTaskDialog() {
  return {};
}

int32_t taskDialogIndirect(const uint8_t* config, int32_t* pressedButton) {
  int fd = taskdialog::openTerminal();
  if (fd < 0) return taskdialog::eHandle;
  int32_t result = taskdialog::usableTerm() ? taskdialog::run({fd, fd}, config, pressedButton)
                                            : taskdialog::eNotSupported;
  ::close(fd);
  return result;
}

intptr_t sendMessage(uintptr_t hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  std::shared_ptr<taskdialog::Window> w = taskdialog::findWindow(hwnd);
  if (w == nullptr) return 0;
  if (w->thread == std::this_thread::get_id()) {
    return w->dialog == nullptr ? 0 : w->dialog->handle(msg, wParam, lParam);
  }
  taskdialog::Sent s{msg, wParam, lParam};
  std::unique_lock lock(w->mu);
  if (w->closed) return 0;
  w->queue.push_back(&s);
  char wake = 1;
  ssize_t ignored = ::write(w->wake[1], &wake, 1);  // a full pipe already holds a wake-up
  (void)ignored;
  w->cv.wait(lock, [&] { return s.done; });
  return s.result;
}

}  // namespace platform
