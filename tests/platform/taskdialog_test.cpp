#include "agent/platform/taskdialog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/platform/posix/taskdialog_screen.h"
#include "agent/platform/posix/taskdialog_terminal.h"
#include "support/child.h"
#include "support/pty.h"
#include "support/terminal_text.h"

namespace {

using namespace std::chrono_literals;
namespace td = platform::taskdialog;

// The Windows numbers, written out here so that a wrong constant in the dialog shows.
constexpr uint32_t tdnCreated = 0;
constexpr uint32_t tdnNavigated = 1;
constexpr uint32_t tdnButtonClicked = 2;
constexpr uint32_t tdnTimer = 4;
constexpr uint32_t tdnDestroyed = 5;
constexpr uint32_t tdnDialogConstructed = 7;
constexpr uint32_t tdnExpandoButtonClicked = 10;
constexpr uint32_t tdmNavigatePage = 1125;
constexpr uint32_t tdmClickButton = 1126;
constexpr uint32_t tdmSetProgressBarMarquee = 1131;
constexpr uint32_t tdmSetElementText = 1132;
constexpr uint32_t tdmEnableButton = 1135;
constexpr uint32_t tdcbfCancel = 0x08;
constexpr uint32_t tdcbfClose = 0x20;
constexpr uint32_t tdfMarquee = 0x0400;
constexpr uint64_t tdErrorIcon = 0xFFFE;

struct Event {
  uint32_t notification;
  uintptr_t wParam;
  uintptr_t hwnd;
  std::thread::id thread;
};

// Recorder is a callback's reference data: it keeps every notification and answers button
// clicks with S_FALSE until `allowClose` is set.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  std::atomic<bool> allowClose{false};
  std::function<void(const Event&)> hook;  // runs inside the callback, on the dialog's thread

  std::vector<uint32_t> notifications() {
    std::lock_guard lock(mu);
    std::vector<uint32_t> out;
    for (const Event& e : events) out.push_back(e.notification);
    return out;
  }

  size_t count(uint32_t n) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count_if(events.begin(), events.end(),
                                             [&](const Event& e) { return e.notification == n; }));
  }

  bool waitCount(uint32_t n, size_t want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] {
      return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const Event& e) {
               return e.notification == n;
             })) >= want;
    });
  }

  uintptr_t hwnd() {
    std::lock_guard lock(mu);
    for (const Event& e : events) {
      if (e.notification == tdnCreated) return e.hwnd;
    }
    return 0;
  }
};

intptr_t record(uintptr_t hwnd, uint32_t n, uintptr_t wParam, intptr_t, intptr_t refData) {
  auto* r = reinterpret_cast<Recorder*>(refData);
  Event e{n, wParam, hwnd, std::this_thread::get_id()};
  if (r->hook) r->hook(e);
  {
    std::lock_guard lock(r->mu);
    r->events.push_back(e);
  }
  r->cv.notify_all();
  if (n == tdnButtonClicked && !r->allowClose) return 1;  // S_FALSE
  return 0;
}

struct PageSpec {
  std::u16string instruction{};
  std::u16string content{};
  std::u16string details{};
  uint32_t flags = 0;
  uint32_t common = 0;
  uint64_t icon = 1;
  std::vector<std::pair<int32_t, std::u16string>> buttons{};
  int32_t defaultButton = 100;
};

// Image is a TASKDIALOGCONFIG image written field by field at the offsets of 64-bit Windows,
// owning every text and the button array that its pointers name.
class Image {
 public:
  Image(const PageSpec& s, Recorder& r) : bytes_(160) {
    put32(bytes_, 0, 160);
    put64(bytes_, 12, 0x140000000);  // hInstance
    put32(bytes_, 20, s.flags);
    put32(bytes_, 24, s.common);
    put64(bytes_, 28, text(u"Tarnel Setup"));
    put64(bytes_, 36, s.icon);
    put64(bytes_, 44, text(s.instruction));
    put64(bytes_, 52, text(s.content));
    if (!s.buttons.empty()) {
      buttons_.resize(12 * s.buttons.size());
      for (size_t i = 0; i < s.buttons.size(); i++) {
        put32(buttons_, 12 * i, static_cast<uint32_t>(s.buttons[i].first));
        put64(buttons_, 12 * i + 4, text(s.buttons[i].second));
      }
      put32(bytes_, 60, static_cast<uint32_t>(s.buttons.size()));
      put64(bytes_, 64, reinterpret_cast<uintptr_t>(buttons_.data()));
    }
    put32(bytes_, 72, static_cast<uint32_t>(s.defaultButton));
    put64(bytes_, 100, text(s.details));
    put64(bytes_, 108, text(u"Hide details"));
    put64(bytes_, 116, text(u"Show details"));
    put64(bytes_, 140, reinterpret_cast<uintptr_t>(&record));
    put64(bytes_, 148, reinterpret_cast<uintptr_t>(&r));
    put32(bytes_, 156, 280);
  }
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  const uint8_t* data() const { return bytes_.data(); }
  intptr_t address() const { return reinterpret_cast<intptr_t>(bytes_.data()); }
  void set32(size_t offset, uint32_t v) { put32(bytes_, offset, v); }

 private:
  static void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  static void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    for (size_t i = 0; i < 8; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  uint64_t text(const std::u16string& s) {
    if (s.empty()) return 0;
    texts_.push_back(s);
    return reinterpret_cast<uintptr_t>(texts_.back().c_str());
  }

  std::vector<uint8_t> bytes_;
  std::vector<uint8_t> buttons_;
  std::list<std::u16string> texts_;
};

using testsupport::Pty;
using testsupport::visibleText;

td::Terminal terminalOf(const Pty& pty) {
  return {pty.slave(), pty.slave()};
}

// ping sends the dialog a message that changes nothing (WM_NULL) and returns once its loop has
// answered it. Keys read and timers due before are handled by then, and after a second ping so
// is everything that the loop does in the turn that served the first.
void ping(uintptr_t hwnd) {
  platform::sendMessage(hwnd, 0, 0, 0);
}

// Dialog runs a dialog on its own thread, as the program's dialog thread.
struct Dialog {
  std::thread thread;
  std::thread::id id;
  int32_t result = -1;
  int32_t pressed = -1;

  Dialog(Pty& pty, const Image& image) {
    thread = std::thread(
        [this, &pty, &image] { result = td::run(terminalOf(pty), image.data(), &pressed); });
    id = thread.get_id();
  }
  ~Dialog() {
    if (thread.joinable()) thread.join();
  }
  void join() { thread.join(); }
};

PageSpec closePage() {
  return {.instruction = u"Tarnel is installed",
          .content = u"You can close this window.",
          .common = tdcbfClose};
}

PageSpec restartPage() {
  return {.instruction = u"Restart Windows",
          .content = u"Restart to finish.",
          .buttons = {{100, u"Restart now"}, {101, u"Later"}}};
}

TEST(TaskDialog, CreatesOnceAndStaysOpenWhileTheCallbackRefusesClicks) {
  Pty pty;
  termios before;
  ASSERT_EQ(::tcgetattr(pty.slave(), &before), 0);
  Recorder rec;
  Image page(closePage(), rec);
  Dialog dialog(pty, page);

  ASSERT_TRUE(pty.waitFor("Tarnel is installed"));
  std::string screen = pty.screen();
  EXPECT_TRUE(screen.contains("Tarnel Setup")) << screen;
  EXPECT_TRUE(screen.contains("(*) Tarnel is installed")) << screen;  // the program's own icon
  EXPECT_TRUE(screen.contains("You can close this window.")) << screen;
  EXPECT_TRUE(screen.contains("[>Close<]")) << screen;  // no button 100: the first is the default
  termios raw;
  ASSERT_EQ(::tcgetattr(pty.slave(), &raw), 0);
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);

  pty.type("\r");
  pty.type(" ");
  ASSERT_TRUE(rec.waitCount(tdnButtonClicked, 2));
  // A dialog that the clicks closed would end its loop and answer no more messages from it.
  ping(rec.hwnd());
  EXPECT_EQ(rec.count(tdnDestroyed), 0u);
  EXPECT_TRUE(pty.screen().contains("Tarnel is installed"));

  rec.allowClose = true;
  pty.type("\r");
  dialog.join();
  EXPECT_EQ(dialog.result, 0);
  EXPECT_EQ(dialog.pressed, 8);  // IDCLOSE
  EXPECT_EQ(rec.notifications(),
            (std::vector<uint32_t>{tdnDialogConstructed, tdnCreated, tdnButtonClicked,
                                   tdnButtonClicked, tdnButtonClicked, tdnDestroyed}));
  for (const Event& e : rec.events) {
    EXPECT_EQ(e.thread, dialog.id);
    EXPECT_NE(e.hwnd, 0u);
    if (e.notification == tdnButtonClicked) {
      EXPECT_EQ(e.wParam, 8u);
    }
  }

  // The terminal is as it was, back on its main screen.
  termios after;
  ASSERT_EQ(::tcgetattr(pty.slave(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_TRUE(pty.waitForEnd("\x1b[?1049l"));
}

TEST(TaskDialog, MessageFromAnotherThreadRunsOnTheDialogThreadWhileTheSenderWaits) {
  Pty pty;
  Recorder rec;
  std::atomic<bool> senderReturned{false};
  bool returnedWhenNavigated = true;
  rec.hook = [&](const Event& e) {
    if (e.notification != tdnNavigated) return;
    // That the sender still waits can only be seen by giving it the time to return wrongly: a
    // short window, not a wait for something that is to happen.
    std::this_thread::sleep_for(100ms);
    returnedWhenNavigated = senderReturned;
  };
  Image installing({.instruction = u"Installing Tarnel",
                    .content = u"Getting ready ...",
                    .flags = tdfMarquee,
                    .common = tdcbfCancel},
                   rec);
  Image restart(restartPage(), rec);
  Dialog dialog(pty, installing);
  ASSERT_TRUE(rec.waitCount(tdnCreated, 1));
  uintptr_t hwnd = rec.hwnd();

  std::thread worker([&] {
    EXPECT_EQ(platform::sendMessage(hwnd, tdmNavigatePage, 0, restart.address()), 0);
    senderReturned = true;
    EXPECT_EQ(rec.count(tdnNavigated), 1u);  // the message was handled before the sender returned
  });
  worker.join();
  EXPECT_FALSE(returnedWhenNavigated);
  ASSERT_TRUE(pty.waitFor("Restart Windows"));
  std::string screen = pty.screen();
  EXPECT_FALSE(screen.contains("Installing Tarnel")) << screen;
  EXPECT_FALSE(screen.contains("Cancel")) << screen;
  EXPECT_TRUE(screen.contains("[>Restart now<] [ Later ]")) << screen;  // nDefaultButton 100

  rec.allowClose = true;
  pty.type("\x1b[C");  // right arrow
  ASSERT_TRUE(pty.waitFor("[ Restart now ] [>Later<]"));
  pty.type("\r");
  dialog.join();
  EXPECT_EQ(dialog.pressed, 101);

  // TDN_CREATED came once; the navigation was announced with TDN_NAVIGATED.
  EXPECT_EQ(rec.notifications(),
            (std::vector<uint32_t>{tdnDialogConstructed, tdnCreated, tdnDialogConstructed,
                                   tdnNavigated, tdnButtonClicked, tdnDestroyed}));
  for (const Event& e : rec.events) EXPECT_EQ(e.thread, dialog.id);

  // The window is gone: messages to it do nothing and answer 0, from any thread.
  size_t seen = rec.events.size();
  EXPECT_EQ(platform::sendMessage(hwnd, tdmNavigatePage, 0, installing.address()), 0);
  std::thread([&] {
    EXPECT_EQ(platform::sendMessage(hwnd, tdmNavigatePage, 0, installing.address()), 0);
  }).join();
  EXPECT_EQ(rec.events.size(), seen);
}

TEST(TaskDialog, DisabledButtonCannotBePressed) {
  Pty pty;
  Recorder rec;
  rec.allowClose = true;
  rec.hook = [](const Event& e) {
    if (e.notification != tdnCreated) return;
    platform::sendMessage(e.hwnd, tdmSetProgressBarMarquee, 1, 30);
    platform::sendMessage(e.hwnd, tdmEnableButton, 2, 0);  // IDCANCEL off
  };
  Image installing({.instruction = u"Installing Tarnel",
                    .content = u"Getting ready ...",
                    .flags = tdfMarquee,
                    .common = tdcbfCancel},
                   rec);
  Dialog dialog(pty, installing);
  ASSERT_TRUE(pty.waitFor("( Cancel )"));

  pty.type("\r \t\x1b[C\x03");
  pty.type("\x1b");
  pty.type("\x1b[C");  // a key after the lone Escape decides it now, not after the Escape's wait
  ASSERT_TRUE(pty.inputTaken()) << "the dialog did not read the keys";
  ping(rec.hwnd());
  EXPECT_EQ(rec.count(tdnButtonClicked), 0u);
  EXPECT_TRUE(pty.screen().contains("( Cancel )"));

  // Enabled again from another thread, the same key presses it.
  std::thread([&] { platform::sendMessage(rec.hwnd(), tdmEnableButton, 2, 1); }).join();
  ASSERT_TRUE(pty.waitFor("[>Cancel<]"));
  pty.type("\x1b");
  dialog.join();
  EXPECT_EQ(dialog.pressed, 2);
  EXPECT_EQ(rec.count(tdnButtonClicked), 1u);
}

TEST(TaskDialog, EscapePressesCancelOrCloseAndNothingElse) {
  struct Case {
    const char* name;
    PageSpec page;
    int32_t pressed;  // 0: Escape presses nothing
  };
  const Case cases[] = {
      {"close", closePage(), 8},
      {"cancel", {.content = u"Working", .common = tdcbfCancel}, 2},
      {"both", {.content = u"Both", .common = tdcbfCancel | tdcbfClose}, 2},
      {"custom cancel", {.content = u"Custom", .buttons = {{2, u"Stop"}, {100, u"Go"}}}, 2},
      {"restart", restartPage(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    Recorder rec;
    rec.allowClose = true;
    Image page(c.page, rec);
    Dialog dialog(pty, page);
    ASSERT_TRUE(rec.waitCount(tdnCreated, 1));
    pty.type("\x1b");
    if (c.pressed == 0) {
      // The right arrow after it moves the focus: once that shows, the Escape was handled.
      pty.type("\x1b[C");
      ASSERT_TRUE(pty.waitFor("[>Later<]")) << pty.screen();
      EXPECT_EQ(rec.count(tdnButtonClicked), 0u);
      pty.type("\x1b[D\r");  // the default button still closes it
    }
    dialog.join();
    EXPECT_EQ(dialog.pressed, c.pressed == 0 ? 100 : c.pressed);
  }
}

TEST(TaskDialog, DetailsControlShowsAndHidesTheExpandedInformation) {
  Pty pty;
  Recorder rec;
  rec.allowClose = true;
  Image failed({.instruction = u"Tarnel was not installed",
                .content = u"The install failed.",
                .details = u"first kept line\nERROR: last kept line",
                .common = tdcbfClose,
                .icon = tdErrorIcon},
               rec);
  Dialog dialog(pty, failed);
  ASSERT_TRUE(pty.waitFor("[ v Show details ]"));
  EXPECT_TRUE(pty.screen().contains("(X) Tarnel was not installed"));
  EXPECT_FALSE(pty.screen().contains("last kept line"));

  pty.type("\t");  // from Close round to the details control
  ASSERT_TRUE(pty.waitFor("[>v Show details<]"));
  pty.type("\r");
  ASSERT_TRUE(pty.waitFor("[>^ Hide details<]"));
  std::string screen = pty.screen();
  EXPECT_TRUE(screen.contains("first kept line")) << screen;
  EXPECT_TRUE(screen.contains("ERROR: last kept line")) << screen;

  pty.type(" ");
  ASSERT_TRUE(pty.waitFor("last kept line", false));
  pty.type("\x1b[Z\r");  // shift-tab back to Close
  dialog.join();
  EXPECT_EQ(dialog.pressed, 8);
  std::vector<Event> expando;
  for (const Event& e : rec.events) {
    if (e.notification == tdnExpandoButtonClicked) expando.push_back(e);
  }
  ASSERT_EQ(expando.size(), 2u);
  EXPECT_EQ(expando[0].wParam, 1u);
  EXPECT_EQ(expando[1].wParam, 0u);
}

TEST(TaskDialog, AClickSentFromAnotherThreadGoesThroughTheCallbackAsAKeyDoes) {
  Pty pty;
  Recorder rec;
  Image page({.content = u"Choose", .common = tdcbfCancel, .buttons = {{100, u"One"}}}, rec);
  Dialog dialog(pty, page);
  ASSERT_TRUE(pty.waitFor("[>One<] [ Cancel ]"));

  // The callback refuses the first click, so the dialog stays; it lets the second one close it.
  std::thread([&] { platform::sendMessage(rec.hwnd(), tdmClickButton, 100, 0); }).join();
  ASSERT_TRUE(rec.waitCount(tdnButtonClicked, 1));
  rec.allowClose = true;
  std::thread([&] { platform::sendMessage(rec.hwnd(), tdmClickButton, 2, 0); }).join();
  dialog.join();

  EXPECT_EQ(dialog.pressed, 2);
  std::vector<uintptr_t> clicked;
  for (const Event& e : rec.events) {
    if (e.notification == tdnButtonClicked) clicked.push_back(e.wParam);
  }
  EXPECT_EQ(clicked, (std::vector<uintptr_t>{100, 2}));
}

TEST(TaskDialog, FocusSkipsDisabledButtonsAndWraps) {
  Pty pty;
  Recorder rec;
  rec.allowClose = true;
  Image page({.content = u"Choose",
              .common = tdcbfCancel,
              .buttons = {{100, u"&One"}, {101, u"Two"}, {102, u"Fish && Chips"}},
              .defaultButton = 101},
             rec);
  Dialog dialog(pty, page);
  ASSERT_TRUE(pty.waitFor("[ One ] [>Two<] [ Fish & Chips ] [ Cancel ]"));
  std::thread([&] { platform::sendMessage(rec.hwnd(), tdmEnableButton, 102, 0); }).join();
  ASSERT_TRUE(pty.waitFor("( Fish & Chips )"));
  pty.type("\x1b[B");  // down
  ASSERT_TRUE(pty.waitFor("[>Cancel<]"));
  pty.type("\t");
  ASSERT_TRUE(pty.waitFor("[>One<]"));
  pty.type("\x1bOD");  // left, application cursor mode: back round to Cancel
  ASSERT_TRUE(pty.waitFor("[>Cancel<]"));
  pty.type("\x1b[A\x1b[A\r");
  dialog.join();
  EXPECT_EQ(dialog.pressed, 100);
}

TEST(TaskDialog, ElementTextIsCopiedAndMarqueeFollowsItsMessages) {
  Pty pty;
  Recorder rec;
  Image installing({.instruction = u"Installing Tarnel",
                    .content = u"Getting ready ...",
                    .flags = tdfMarquee,
                    .common = tdcbfCancel},
                   rec);
  Dialog dialog(pty, installing);
  ASSERT_TRUE(rec.waitCount(tdnCreated, 1));
  uintptr_t hwnd = rec.hwnd();
  std::thread worker([&] {
    {
      std::u16string stage = u"Downloading Tarnel \u2026";
      platform::sendMessage(hwnd, tdmSetElementText, 0, reinterpret_cast<intptr_t>(stage.c_str()));
    }  // the text is gone once the message returned
    std::u16string heading = u"Almost there";
    platform::sendMessage(hwnd, tdmSetElementText, 3, reinterpret_cast<intptr_t>(heading.c_str()));
    platform::sendMessage(hwnd, tdmSetProgressBarMarquee, 1, 10);
  });
  worker.join();
  ASSERT_TRUE(pty.waitFor("Downloading Tarnel \u2026"));
  ASSERT_TRUE(pty.waitFor("Almost there"));

  // While the marquee runs, its bar is redrawn at different places.
  auto barDraws = [](std::string_view raw) {
    std::string text = visibleText(raw);
    size_t n = 0;
    for (size_t at = 0; (at = text.find("█", at)) != std::string::npos; at++) n++;
    return n;
  };
  size_t start = barDraws(pty.raw());
  EXPECT_TRUE(pty.waitForRaw([&](std::string_view raw) { return barDraws(raw) > start + 10; }))
      << "the marquee was not redrawn ten times";

  std::thread([&] { platform::sendMessage(hwnd, tdmSetProgressBarMarquee, 0, 0); }).join();
  auto stoppedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(pty.waitFor("█", false));  // redrawn with a still bar
  size_t stopped = pty.raw().size();
  // A bar that stopped is one that is not drawn again however long one waits, so this is a
  // short window rather than a condition: ten of the marquee's 10 ms steps would have come due.
  std::this_thread::sleep_until(stoppedAt + 100ms);
  // Two turns of the dialog's loop draw any step then due, and a new heading then ends what the
  // test reads: only that frame may have come since the still bar.
  ping(hwnd);
  ping(hwnd);
  std::u16string marker = u"Stopped";
  platform::sendMessage(hwnd, tdmSetElementText, 3, reinterpret_cast<intptr_t>(marker.c_str()));
  ASSERT_TRUE(pty.waitFor("Stopped"));
  std::string since = pty.raw().substr(stopped);
  EXPECT_EQ(barDraws(since), 0u) << "the bar moved after the marquee stopped";
  EXPECT_EQ(since.find("\x1b[2J"), since.rfind("\x1b[2J")) << "more than the marker's frame";

  rec.allowClose = true;
  pty.type("\r");
  dialog.join();
  EXPECT_EQ(dialog.pressed, 2);
}

TEST(TaskDialog, TextsCannotDriveTheTerminal) {
  Pty pty;
  Recorder rec;
  rec.allowClose = true;
  Image page({.instruction = u"Output\x1b]0;owned\x07",
              .content = u"line\x1b[2Jcleared\r\nnext",
              .common = tdcbfClose},
             rec);
  Dialog dialog(pty, page);
  ASSERT_TRUE(pty.waitFor("next"));
  std::string raw = pty.raw();
  EXPECT_FALSE(raw.contains("\x1b]0;owned")) << raw;
  EXPECT_FALSE(raw.contains("line\x1b[2J")) << raw;
  std::string screen = pty.screen();
  EXPECT_TRUE(screen.contains("Output\uFFFD]0;owned\uFFFD")) << screen;
  EXPECT_TRUE(screen.contains("line\uFFFD[2Jcleared")) << screen;
  pty.type("\r");
  dialog.join();
}

TEST(TaskDialog, TimerNotificationsOnlyWhenAskedFor) {
  // A dialog without TDF_CALLBACK_TIMER, opened first: by the time the other has ticked three
  // times, its own timer events would have been due.
  Pty quiet;
  Recorder none;
  none.allowClose = true;
  Image plain(closePage(), none);
  Dialog other(quiet, plain);
  ASSERT_TRUE(none.waitCount(tdnCreated, 1));

  Pty pty;
  Recorder rec;
  rec.allowClose = true;
  Image page({.content = u"Ticking", .flags = 0x0800, .common = tdcbfClose}, rec);
  Dialog dialog(pty, page);
  ASSERT_TRUE(rec.waitCount(tdnTimer, 3));
  ping(none.hwnd());
  ping(none.hwnd());
  EXPECT_EQ(none.count(tdnTimer), 0u);

  pty.type("\r");
  dialog.join();
  uintptr_t last = 0;
  for (const Event& e : rec.events) {
    if (e.notification != tdnTimer) continue;
    EXPECT_GT(e.wParam, last);  // milliseconds since the dialog opened
    last = e.wParam;
  }
  quiet.type("\r");
  other.join();
  EXPECT_EQ(none.count(tdnTimer), 0u);
}

TEST(TaskDialog, MalformedImageIsRefusedBeforeAnyCallback) {
  Pty pty;
  Recorder rec;
  Image page(closePage(), rec);
  page.set32(0, 152);  // cbSize of a 32-bit layout
  int32_t pressed = -1;
  EXPECT_EQ(td::run(terminalOf(pty), page.data(), &pressed), static_cast<int32_t>(0x80070057));
  EXPECT_EQ(pressed, -1);

  Image noArray(closePage(), rec);
  noArray.set32(60, 2);  // buttons counted but no array
  EXPECT_EQ(td::run(terminalOf(pty), noArray.data(), &pressed), static_cast<int32_t>(0x80070057));
  EXPECT_TRUE(rec.events.empty());
}

// Codes a child reports: 0 as expected, 1 a wrong HRESULT, 2 a callback was called.
int expectFailure(int32_t want) {
  Recorder rec;
  Image page(closePage(), rec);
  int32_t pressed = -1;
  int32_t hr = platform::taskDialogIndirect(page.data(), &pressed);
  if (!rec.events.empty()) return 2;
  return hr == want ? 0 : 1;
}

TEST(TaskDialogIndirect, FailsWithoutATerminal) {
  testsupport::Child child([] {
    ::setsid();  // no controlling terminal any more
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; fd++) ::dup2(null, fd);
    ::setenv("TERM", "xterm", 1);
    return expectFailure(static_cast<int32_t>(0x80070006));
  });
  EXPECT_EQ(child.wait(), 0);
}

TEST(TaskDialogIndirect, FailsOnADumbTerminal) {
  for (const char* term : {"dumb", ""}) {
    SCOPED_TRACE(term);
    Pty pty;
    std::string value = term;
    testsupport::Child child(
        [&] {
          ::setenv("TERM", value.c_str(), 1);
          return expectFailure(static_cast<int32_t>(0x80070032));
        },
        &pty);
    EXPECT_EQ(child.wait(), 0);
  }
}

TEST(TaskDialogIndirect, RunsOnTheControllingTerminal) {
  Pty pty;
  testsupport::Child child(
      [] {
        ::setenv("TERM", "xterm", 1);
        Recorder rec;
        rec.allowClose = true;
        Image page(closePage(), rec);
        int32_t pressed = -1;
        int32_t hr = platform::taskDialogIndirect(page.data(), &pressed);
        return hr == 0 && pressed == 8 ? 0 : 1;
      },
      &pty);
  ASSERT_TRUE(pty.waitFor("[>Close<]")) << pty.screen();
  pty.type("\r");
  EXPECT_EQ(child.wait(), 0);
}

TEST(TaskDialogScreen, WrapsAtSpacesAndKeepsLines) {
  struct Case {
    std::string text;
    size_t width;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"hello world", 5, {"hello", "world"}},
      {"hello world", 11, {"hello world"}},
      {"a bb ccc dddd", 6, {"a bb", "ccc", "dddd"}},
      {"abcdefgh", 3, {"abc", "def", "gh"}},
      {"one\n\ntwo", 10, {"one", "", "two"}},
      {"  indented", 20, {"  indented"}},
      {"x\ty", 20, {"x       y"}},
      {"\u00e9t\u00e9 \u00e9t\u00e9", 3, {"\u00e9t\u00e9", "\u00e9t\u00e9"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(td::wrap(c.text, c.width), c.lines) << c.text;
  }
}

TEST(TaskDialogScreen, ShortTerminalKeepsTheButtonsAndDropsTheBar) {
  td::Page page;
  page.title = "Tarnel Setup";
  page.instruction = "Installing Tarnel";
  page.content = "one two three four five six seven eight nine ten";
  page.flags = 0x0400;
  page.buttons = {{2, "Cancel"}};
  page.width = 280;
  td::State state;
  state.marquee = true;

  td::Frame tall = td::drawFrame(page, state, 40, 30);
  EXPECT_GT(tall.barRow, 0);
  EXPECT_EQ(tall.barWidth, 40 - 4 - 2);  // the terminal is narrower than the page asks
  EXPECT_FALSE(td::drawBar(tall, true, 5).empty());

  td::Frame cut = td::drawFrame(page, state, 40, 8);
  std::string text = visibleText(cut.bytes);
  EXPECT_EQ(cut.barRow, 0);
  EXPECT_TRUE(td::drawBar(cut, true, 5).empty());
  EXPECT_TRUE(text.contains("Installing Tarnel")) << text;
  EXPECT_TRUE(text.contains("…")) << text;
  EXPECT_TRUE(text.contains("[>Cancel<]")) << text;
  EXPECT_FALSE(text.contains("ten")) << text;
}

TEST(TaskDialogScreen, DecodesKeysSplitAcrossReads) {
  using td::Key;
  std::string pending = "\t\x1b[";
  EXPECT_EQ(td::takeKeys(pending, false), std::vector<Key>{Key::next});
  EXPECT_EQ(pending, "\x1b[");
  pending += "C\x1b[1;5C\x1bOA \x1bx\x03";
  EXPECT_EQ(td::takeKeys(pending, false),
            (std::vector<Key>{Key::next, Key::previous, Key::press, Key::cancel}));
  EXPECT_TRUE(pending.empty());

  pending = "\x1b";  // Escape, or the start of a sequence not yet read
  EXPECT_TRUE(td::takeKeys(pending, false).empty());
  EXPECT_EQ(td::takeKeys(pending, true), std::vector<Key>{Key::cancel});
  pending = "\x1b\x1b[Z\r";
  EXPECT_EQ(td::takeKeys(pending, false),
            (std::vector<Key>{Key::cancel, Key::previous, Key::press}));
}

}  // namespace
