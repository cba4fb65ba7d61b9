// The terminal task dialog: pages drawn on a pseudo-terminal, keys typed into it, and the
// operations of other threads run on the dialog's thread.
#include "agent/platform/taskdialog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/platform/internal/taskdialog_terminal.h"
#include "agent/platform/platform.h"
#include "support/child.h"
#include "support/pty.h"
#include "support/terminal_text.h"

namespace {

using namespace std::chrono_literals;
using platform::DialogButton;
using platform::DialogButtons;
using platform::DialogIcon;
using platform::DialogPage;
using testsupport::Pty;
using testsupport::visibleText;
namespace td = platform::internal;

const DialogPage installing{.title = "Tarnel Setup",
                            .instruction = "Installing Tarnel",
                            .content = "Getting ready ...",
                            .buttons = DialogButtons::greyedCancel,
                            .marquee = true};
const DialogPage installed{.title = "Tarnel Setup",
                           .instruction = "Tarnel is installed",
                           .content = "You can close this window."};
const DialogPage restart{.title = "Tarnel Setup",
                         .instruction = "Restart Windows",
                         .content = "Restart to finish.",
                         .buttons = DialogButtons::restartOrLater};
const DialogPage failed{.title = "Tarnel Setup",
                        .instruction = "Tarnel was not installed",
                        .content = "The install failed.",
                        .details = "first kept line\nERROR: last kept line",
                        .icon = DialogIcon::error};

struct Event {
  bool created;  // else a press
  DialogButton button;
  std::thread::id thread;

  bool operator==(const Event& e) const {
    return created == e.created && (created || button == e.button);
  }
};

Event createdEvent() {
  return {true, DialogButton::cancel, {}};
}
Event pressedEvent(DialogButton b) {
  return {false, b, {}};
}

// Recorder hears a dialog's events: it keeps every one and refuses every press until
// `allowClose` is set.
struct Recorder final : platform::DialogEvents {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  std::atomic<bool> allowClose{false};
  std::function<void(const Event&)> hook;  // runs inside the event, on the dialog's thread

  void created() override { note({true, DialogButton::cancel, std::this_thread::get_id()}); }
  bool buttonPressed(DialogButton b) override {
    note({false, b, std::this_thread::get_id()});
    return allowClose;
  }

  void note(const Event& e) {
    if (hook) hook(e);
    {
      std::lock_guard lock(mu);
      events.push_back(e);
    }
    cv.notify_all();
  }

  std::vector<Event> seen() {
    std::lock_guard lock(mu);
    return events;
  }

  size_t presses() {
    std::lock_guard lock(mu);
    return static_cast<size_t>(
        std::count_if(events.begin(), events.end(), [](const Event& e) { return !e.created; }));
  }

  bool waitFor(const Event& want, size_t count = 1) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, testsupport::patience, [&] {
      return static_cast<size_t>(std::count(events.begin(), events.end(), want)) >= count;
    });
  }
};

// Dialog runs a terminal dialog on a thread of its own, as the program's dialog thread.
struct Dialog {
  Recorder rec;
  td::TerminalDialog dialog{rec};
  Pty& pty;
  std::thread thread;
  std::thread::id id;
  std::optional<base::Result<DialogButton>> result;

  // Dialog shows `first`; `hook` runs inside each event, on the dialog's thread.
  Dialog(Pty& p, const DialogPage& first,
         const std::function<void(Dialog&, const Event&)>& hook = {})
      : pty(p) {
    if (hook) rec.hook = [this, hook](const Event& e) { hook(*this, e); };
    thread = std::thread([this, first] {
      result = dialog.show({pty.slave(), pty.slave()}, first);
    });
    id = thread.get_id();
  }
  ~Dialog() {
    if (thread.joinable()) thread.join();
  }

  // stillOpen shows a new content text from another thread and waits for it: a dialog that
  // has closed takes no operation. Keys typed and read before are handled by then.
  bool stillOpen(const std::string& marker) {
    std::thread([&] { dialog.setContent(marker); }).join();
    return pty.waitFor(marker);
  }

  // pressed waits for the dialog to close and returns the button that closed it.
  DialogButton pressed() {
    thread.join();
    EXPECT_TRUE(result && *result) << "the dialog was not shown";
    return result && *result ? **result : DialogButton::cancel;
  }
};

TEST(TerminalDialog, ShowsThePageAndStaysOpenWhileItsEventsRefuseClicks) {
  Pty pty;
  termios before;
  ASSERT_EQ(::tcgetattr(pty.slave(), &before), 0);
  Dialog d(pty, installed);

  ASSERT_TRUE(pty.waitFor("Tarnel is installed"));
  std::string screen = pty.screen();
  EXPECT_TRUE(screen.contains("┌─ Tarnel Setup ─")) << screen;
  EXPECT_TRUE(screen.contains("(*) Tarnel is installed")) << screen;  // the program's own icon
  EXPECT_TRUE(screen.contains("You can close this window.")) << screen;
  EXPECT_TRUE(screen.contains("[>Close<]")) << screen;
  EXPECT_FALSE(screen.contains("details")) << screen;
  termios raw;
  ASSERT_EQ(::tcgetattr(pty.slave(), &raw), 0);
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);

  pty.type("\r");
  pty.type(" ");
  ASSERT_TRUE(d.rec.waitFor(pressedEvent(DialogButton::close), 2));
  ASSERT_TRUE(d.stillOpen("Still open"));

  d.rec.allowClose = true;
  pty.type("\r");
  EXPECT_EQ(d.pressed(), DialogButton::close);
  std::vector<Event> events = d.rec.seen();
  EXPECT_EQ(events, (std::vector<Event>{createdEvent(), pressedEvent(DialogButton::close),
                                        pressedEvent(DialogButton::close),
                                        pressedEvent(DialogButton::close)}));
  for (const Event& e : events) EXPECT_EQ(e.thread, d.id);

  // The terminal is as it was, back on its main screen.
  termios after;
  ASSERT_EQ(::tcgetattr(pty.slave(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_TRUE(pty.waitForEnd("\x1b[?1049l"));
}

TEST(TerminalDialog, AnOperationFromAnotherThreadRunsOnTheDialogThreadWhileTheSenderWaits) {
  Pty pty;
  std::atomic<bool> hookEntered{false};
  std::atomic<bool> senderReturned{false};
  bool returnedDuringHook = true;
  Dialog d(pty, installed, [&](Dialog& self, const Event& e) {
    // On the dialog's own thread an operation runs at once.
    if (e.created) return self.dialog.setContent("Set while created");
    if (hookEntered.exchange(true)) return;
    // That the sender still waits can only be seen by giving it the time to return wrongly: a
    // short window, not a wait for something that is to happen.
    std::this_thread::sleep_for(100ms);
    returnedDuringHook = senderReturned;
  });
  ASSERT_TRUE(pty.waitFor("Set while created")) << pty.screen();

  pty.type("\r");  // the refused press keeps the dialog's thread in the hook for a while
  ASSERT_TRUE(testsupport::eventually([&] { return hookEntered.load(); }));
  std::thread sender([&] {
    d.dialog.navigate(restart);
    senderReturned = true;
  });
  sender.join();
  EXPECT_FALSE(returnedDuringHook);
  ASSERT_TRUE(pty.waitFor("Restart Windows"));
  std::string screen = pty.screen();
  EXPECT_FALSE(screen.contains("Tarnel is installed")) << screen;
  EXPECT_FALSE(screen.contains("Close")) << screen;
  EXPECT_TRUE(screen.contains("[>Restart now<] [ Later ]")) << screen;

  d.rec.allowClose = true;
  pty.type("\r");
  EXPECT_EQ(d.pressed(), DialogButton::restartNow);
  std::vector<Event> events = d.rec.seen();
  EXPECT_EQ(std::count(events.begin(), events.end(), createdEvent()), 1);
}

TEST(TerminalDialog, OperationsWithoutAWindowDoNothing) {
  Recorder rec;
  td::TerminalDialog never(rec);
  never.setContent("nowhere");
  never.navigate(restart);
  never.cancel();
  EXPECT_TRUE(rec.seen().empty());

  // Once closed, a dialog takes no operation from any thread.
  Pty pty;
  Dialog d(pty, installed);
  d.rec.allowClose = true;
  ASSERT_TRUE(d.rec.waitFor(createdEvent()));
  pty.type("\r");
  EXPECT_EQ(d.pressed(), DialogButton::close);
  size_t seen = d.rec.seen().size();
  d.dialog.cancel();
  std::thread([&] {
    d.dialog.navigate(restart);
    d.dialog.cancel();
  }).join();
  EXPECT_EQ(d.rec.seen().size(), seen);
}

TEST(TerminalDialog, KeysPressNothingWhileCancelIsGreyedAndCancelPressesIt) {
  Pty pty;
  Dialog d(pty, installing);
  ASSERT_TRUE(pty.waitFor("( Cancel )"));
  std::string screen = pty.screen();
  EXPECT_TRUE(screen.contains("(*) Installing Tarnel")) << screen;
  EXPECT_TRUE(screen.contains("Getting ready ...")) << screen;

  pty.type("\r \t\x1b[C\x03");
  pty.type("\x1b");
  pty.type("\x1b[C");  // a key after the lone Escape decides it now, not after the Escape's wait
  ASSERT_TRUE(pty.inputTaken()) << "the dialog did not read the keys";
  ASSERT_TRUE(d.stillOpen("Keys read"));
  EXPECT_EQ(d.rec.presses(), 0u);
  EXPECT_TRUE(pty.screen().contains("( Cancel )"));

  // cancel presses the greyed button, from another thread, and the events decide.
  std::thread([&] { d.dialog.cancel(); }).join();
  ASSERT_TRUE(d.stillOpen("Refused"));
  d.rec.allowClose = true;
  std::thread([&] { d.dialog.cancel(); }).join();
  EXPECT_EQ(d.pressed(), DialogButton::cancel);
  EXPECT_EQ(d.rec.seen(), (std::vector<Event>{createdEvent(), pressedEvent(DialogButton::cancel),
                                              pressedEvent(DialogButton::cancel)}));
}

TEST(TerminalDialog, EscapePressesCloseAndNothingElse) {
  struct Case {
    const char* name;
    DialogPage page;
    std::optional<DialogButton> pressed;  // none: Escape presses nothing
  };
  const Case cases[] = {
      {"installed", installed, DialogButton::close},
      {"failed", failed, DialogButton::close},
      {"restart", restart, std::nullopt},
      {"installing", installing, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    Dialog d(pty, c.page);
    d.rec.allowClose = true;
    ASSERT_TRUE(d.rec.waitFor(createdEvent()));
    pty.type("\x1b");
    if (!c.pressed) {
      pty.type("\x1b[C");  // decides the lone Escape at once
      ASSERT_TRUE(pty.inputTaken());
      ASSERT_TRUE(d.stillOpen("Escape pressed nothing"));
      EXPECT_EQ(d.rec.presses(), 0u);
      d.dialog.cancel();
    }
    EXPECT_EQ(d.pressed(), c.pressed.value_or(DialogButton::cancel));
  }
}

TEST(TerminalDialog, DetailsControlShowsAndHidesTheDetails) {
  Pty pty;
  Dialog d(pty, failed);
  d.rec.allowClose = true;
  ASSERT_TRUE(pty.waitFor("[ v Show details ]"));
  EXPECT_TRUE(pty.screen().contains("(X) Tarnel was not installed"));
  EXPECT_TRUE(pty.screen().contains("[>Close<]"));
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
  EXPECT_EQ(d.pressed(), DialogButton::close);
  EXPECT_EQ(d.rec.presses(), 1u);
}

TEST(TerminalDialog, FocusGoesRoundTheButtons) {
  Pty pty;
  Dialog d(pty, restart);
  d.rec.allowClose = true;
  ASSERT_TRUE(pty.waitFor("[>Restart now<] [ Later ]"));  // the default button
  struct Step {
    const char* keys;
    const char* shows;
  };
  const Step steps[] = {
      {"\x1b[B", "[ Restart now ] [>Later<]"},  // down
      {"\t", "[>Restart now<] [ Later ]"},      // round to the first
      {"\x1bOD", "[ Restart now ] [>Later<]"},  // left, application cursor mode: round back
      {"\x1b[A", "[>Restart now<] [ Later ]"},  // up
      {"\x1b[C", "[ Restart now ] [>Later<]"},  // right
      {"\x1b[Z", "[>Restart now<] [ Later ]"},  // shift-tab
  };
  for (const Step& s : steps) {
    pty.type(s.keys);
    ASSERT_TRUE(pty.waitFor(s.shows)) << testing::PrintToString(s.keys) << "\n" << pty.screen();
  }
  pty.type("\x1b[C\r");
  EXPECT_EQ(d.pressed(), DialogButton::later);
}

TEST(TerminalDialog, ContentIsCopiedAndTheMarqueeMovesUntilThePageHasNone) {
  Pty pty;
  Dialog d(pty, installing);
  ASSERT_TRUE(d.rec.waitFor(createdEvent()));
  std::thread([&] {
    std::string stage = "Downloading Tarnel \u2026";
    d.dialog.setContent(stage);
    stage.assign(stage.size(), 'x');  // the text is the dialog's own once the call returned
  }).join();
  ASSERT_TRUE(pty.waitFor("Downloading Tarnel \u2026"));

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

  std::thread([&] { d.dialog.navigate(installed); }).join();
  auto navigatedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(pty.waitFor("[>Close<]"));
  size_t shown = pty.raw().size();
  EXPECT_FALSE(pty.screen().contains("░")) << pty.screen();
  // A bar that stopped is one that is not drawn again however long one waits, so this is a
  // short window rather than a condition: three of the marquee's steps would have come due.
  std::this_thread::sleep_until(navigatedAt + 100ms);
  ASSERT_TRUE(d.stillOpen("Marker"));
  std::string since = pty.raw().substr(shown);
  EXPECT_EQ(barDraws(since), 0u) << "the bar moved after the page had none";
  EXPECT_EQ(since.find("\x1b[2J"), since.rfind("\x1b[2J")) << "more than the marker's frame";

  d.rec.allowClose = true;
  pty.type("\r");
  EXPECT_EQ(d.pressed(), DialogButton::close);
}

TEST(TerminalDialog, TextsCannotDriveTheTerminal) {
  Pty pty;
  Dialog d(pty, {.title = "Tarnel\x1b[31m Setup",
                 .instruction = "Output\x1b]0;owned\x07",
                 .content = "line\x1b[2Jcleared\r\nnext\rlast",
                 .details = std::string("with\0NUL", 8)});
  d.rec.allowClose = true;
  ASSERT_TRUE(pty.waitFor("last"));
  pty.type("\t\r");
  ASSERT_TRUE(pty.waitFor("NUL"));
  std::string raw = pty.raw();
  EXPECT_FALSE(raw.contains("\x1b]0;owned")) << raw;
  EXPECT_FALSE(raw.contains("line\x1b[2J")) << raw;
  EXPECT_FALSE(raw.contains("Tarnel\x1b[31m")) << raw;
  std::string screen = pty.screen();
  EXPECT_TRUE(screen.contains("Tarnel\uFFFD[31m Setup")) << screen;
  EXPECT_TRUE(screen.contains("Output\uFFFD]0;owned\uFFFD")) << screen;
  EXPECT_TRUE(screen.contains("line\uFFFD[2Jcleared")) << screen;
  for (const char* want : {"next", "last"}) EXPECT_TRUE(screen.contains(want)) << screen;
  EXPECT_FALSE(screen.contains("nextlast")) << "a lone carriage return breaks the line";
  EXPECT_TRUE(screen.contains("with\uFFFDNUL")) << screen;
  pty.type("\x1b");
  d.thread.join();
}

// Codes a child reports: 0 as expected, 1 a wrong outcome, 2 an event was heard.
int expectFailure(uint32_t want) {
  Recorder rec;
  platform::TaskDialog dialog(rec);
  base::Result<DialogButton> shown = dialog.show(installed);
  if (!rec.seen().empty()) return 2;
  const platform::SysError* sys = shown ? nullptr : base::as<platform::SysError>(shown.error());
  return sys != nullptr && sys->code == want ? 0 : 1;
}

TEST(TaskDialog, FailsWithoutAUsableTerminal) {
  struct Case {
    const char* name;
    bool terminal;
    const char* term;
    uint32_t code;
  };
  const Case cases[] = {
      {"no terminal", false, "xterm", 0x80070006},
      {"dumb terminal", true, "dumb", 0x80070032},
      {"no TERM", true, "", 0x80070032},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    std::string term = c.term;
    testsupport::Child child(
        [&] {
          if (!c.terminal) {
            ::setsid();  // no controlling terminal any more
            int null = ::open("/dev/null", O_RDWR);
            for (int fd = 0; fd < 3; fd++) ::dup2(null, fd);
          }
          ::setenv("TERM", term.c_str(), 1);
          return expectFailure(c.code);
        },
        c.terminal ? &pty : nullptr);
    EXPECT_EQ(child.wait(), 0);
  }
}

TEST(TaskDialog, RunsOnTheControllingTerminal) {
  Pty pty;
  testsupport::Child child(
      [] {
        ::setenv("TERM", "xterm", 1);
        Recorder rec;
        rec.allowClose = true;
        platform::TaskDialog dialog(rec);
        base::Result<DialogButton> shown = dialog.show(restart);
        return shown && *shown == DialogButton::later ? 0 : 1;
      },
      &pty);
  ASSERT_TRUE(pty.waitFor("[>Restart now<] [ Later ]")) << pty.screen();
  pty.type("\t\r");
  EXPECT_EQ(child.wait(), 0);
}

TEST(TerminalScreen, WrapsAtSpacesAndKeepsLines) {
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

TEST(TerminalScreen, ShortTerminalKeepsTheButtonsAndDropsTheBar) {
  DialogPage page = installing;
  page.content = "one two three four five six seven eight nine ten";

  td::Frame tall = td::drawFrame(page, {}, 40, 30);
  EXPECT_GT(tall.barRow, 0);
  EXPECT_EQ(tall.barWidth, 40 - 4 - 4 - 2);  // the terminal is narrower than the page asks
  EXPECT_FALSE(td::drawBar(tall, 5).empty());
  td::Frame wide = td::drawFrame(page, {}, 200, 30);
  EXPECT_EQ(wide.barWidth, 280 / 4 - 4 - 2);  // the window's width, a dialog unit 1/4 column

  td::Frame cut = td::drawFrame(page, {}, 40, 8);
  std::string text = visibleText(cut.bytes);
  EXPECT_EQ(cut.barRow, 0);
  EXPECT_TRUE(td::drawBar(cut, 5).empty());
  EXPECT_TRUE(text.contains("Installing Tarnel")) << text;
  EXPECT_TRUE(text.contains("…")) << text;
  EXPECT_TRUE(text.contains("( Cancel )")) << text;
  EXPECT_FALSE(text.contains("ten")) << text;
}

TEST(TerminalScreen, DecodesKeysSplitAcrossReads) {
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
