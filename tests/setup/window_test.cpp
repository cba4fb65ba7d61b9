// The install window: the line splitter on its own, and the whole window run in a child process
// on a pseudo-terminal with an install run that the test drives line by line.
#include "agent/cmd/tarnel-setup/window.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/base/io.h"
#include "agent/cmd/tarnel-setup/run.h"
#include "agent/cmd/tarnel-setup/system_programs.h"
#include "agent/platform/taskdialog.h"
#include "support/child.h"
#include "support/files.h"
#include "support/pty.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::string> tailOf(const setup::LineWriter& w) {
  return {w.tail.begin(), w.tail.end()};
}

// ---- The line splitter ----------------------------------------------------------------------

// A sample output with every kind of line the splitter meets; the last line has no line feed.
const std::string sample =
    "tarnel: unpacking the install ...\r\n"
    "\n"
    "   \r\n"
    "\t \t\n"
    "\r\r\n"
    "\xC2\xA0\xE2\x80\x83\n"  // no-break space and em space: white space too
    "2025/03/14 09:26:53 install: fetching + verifying tarnel/agent.bin \r \r\n"
    "  caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\n"
    "keeps\tits tab\t\n"
    "carriage\rreturn inside\n"
    "\xFF not UTF-8\n"
    "no line feed at the end \r";

// The complete lines it gives, each cut only of its trailing carriage returns and spaces.
const std::vector<std::string> sampleLines = {
    "tarnel: unpacking the install ...",
    "2025/03/14 09:26:53 install: fetching + verifying tarnel/agent.bin",
    "  caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
    "keeps\tits tab\t",
    "carriage\rreturn inside",
    "\xFF not UTF-8",
};
const std::string sampleRest = "no line feed at the end \r";

// The stages those lines show, one for each line that has one.
const std::vector<std::string> sampleStages = {
    "Getting ready ...",
    "Getting Tarnel's files (this can take a few minutes) ...",
};

// splitChecked feeds `chunks` to a splitter and checks what it holds and showed before and
// after flush.
void splitChecked(const std::vector<std::string_view>& chunks) {
  std::vector<std::string> shown;
  setup::LineWriter w([&](std::string_view stage) { shown.emplace_back(stage); });
  for (std::string_view chunk : chunks) ASSERT_TRUE(w.write(chunk));
  ASSERT_EQ(tailOf(w), sampleLines);
  ASSERT_EQ(w.part, sampleRest);
  ASSERT_EQ(shown, sampleStages);
  w.flush();
  std::vector<std::string> all = sampleLines;
  all.push_back("no line feed at the end");
  ASSERT_EQ(tailOf(w), all);
  ASSERT_EQ(w.part, "");
  ASSERT_EQ(shown, sampleStages);
}

void noStage(std::string_view) {}

TEST(LineWriter, EveryChunkingGivesTheSameLines) {
  std::string_view all = sample;
  for (size_t cut = 0; cut <= all.size(); cut++) {
    SCOPED_TRACE("cut at byte " + std::to_string(cut));
    splitChecked({all.substr(0, cut), all.substr(cut)});
    if (HasFatalFailure()) return;
  }
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < all.size(); i++) bytes.push_back(all.substr(i, 1));
  SCOPED_TRACE("one byte at a time");
  splitChecked(bytes);
}

TEST(LineWriter, KeepsTheLastFifteenNonBlankLines) {
  setup::LineWriter w(noStage);
  std::vector<std::string> want;
  for (int i = 1; i <= 20; i++) {
    std::string l = "install: step " + std::to_string(i);
    ASSERT_TRUE(w.write(l + "\n\n \r\n"));  // blank lines push nothing out
    if (i >= 6) want.push_back(l);
  }
  w.flush();
  EXPECT_EQ(tailOf(w), want);
}

TEST(LineWriter, LongLinesAndNulBytesPassWhole) {
  setup::LineWriter w(noStage);
  std::string big(1 << 20, 'x');
  big[0] = '\0';
  big[big.size() / 2] = '\0';
  big.back() = '\0';
  for (size_t at = 0; at < big.size(); at += 65536) {
    ASSERT_TRUE(w.write(std::string_view(big).substr(at, 65536)));
  }
  ASSERT_TRUE(w.write("\n"));
  ASSERT_TRUE(w.write(std::string("\0\n", 2)));
  w.flush();
  ASSERT_EQ(w.tail.size(), 2u);
  EXPECT_TRUE(w.tail[0] == big);  // not EXPECT_EQ: a failure would print a mebibyte
  EXPECT_EQ(w.tail[1], std::string(1, '\0'));
}

// ---- The pages as the dialog shows them ------------------------------------------------------

TEST(DialogPage, TheKindOfAPageChoosesItsIconButtonsAndMarquee) {
  using platform::DialogButtons;
  using platform::DialogIcon;
  struct Case {
    const char* name;
    setup::Page p;
    DialogIcon icon;
    DialogButtons buttons;
    bool marquee;
  };
  const Case cases[] = {
      {"installing", setup::installing, DialogIcon::program, DialogButtons::greyedCancel, true},
      {"installed", setup::ending(setup::ExitCode::installed, {}, "log"), DialogIcon::program,
       DialogButtons::close, false},
      {"restart", setup::ending(setup::ExitCode::restartRequired, {}, "log"), DialogIcon::program,
       DialogButtons::restartOrLater, false},
      {"failed", setup::ending(setup::ExitCode::failed, {}, "log"), DialogIcon::error,
       DialogButtons::close, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::DialogPage shown = setup::dialogPage(c.p);
    EXPECT_EQ(shown.title, "Tarnel Setup");
    EXPECT_EQ(shown.instruction, c.p.instruction);
    EXPECT_EQ(shown.content, c.p.content);
    EXPECT_EQ(shown.details, c.p.details);
    EXPECT_EQ(shown.icon, c.icon);
    EXPECT_EQ(shown.buttons, c.buttons);
    EXPECT_EQ(shown.marquee, c.marquee);
  }
}

// ---- The window in a child process ----------------------------------------------------------

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// scriptedInstall is the install run in the child: it reports that it started, then obeys the
// test's commands, one a line: "say:<text>" writes the text and a line feed, "raw:<text>" the
// text alone, "exit:<code>" ends the run with that code.
setup::ExitCode scriptedInstall(int control, int report, base::Writer& out) {
  writeAll(report, "started\n");
  std::string command;
  for (char c; ::read(control, &c, 1) == 1;) {
    if (c != '\n') {
      command += c;
      continue;
    }
    if (command.starts_with("say:")) base::ignore(out.write(command.substr(4) + "\n"));
    if (command.starts_with("raw:")) base::ignore(out.write(command.substr(4)));
    if (command.starts_with("exit:")) {
      return setup::ExitCode{static_cast<uint32_t>(std::stoul(command.substr(5)))};
    }
    command.clear();
  }
  return setup::ExitCode{99};  // the test went away
}

constexpr const char* logPath = "/var/tmp/tarnel-setup.log";

// WindowRun runs installWindow in a child process with `env` set, on a new pseudo-terminal
// that is the child's controlling terminal, or (`terminal` false) with no terminal at all and
// standard error kept. The child reports "started" when the install run begins and, at the end,
// "code=<n>" and the log. The window's message box and restart are the program's own.
class WindowRun {
 public:
  WindowRun(const std::vector<std::pair<std::string, std::string>>& env, bool terminal = true) {
    int control[2], reports[2], err[2] = {-1, -1};
    EXPECT_EQ(::pipe2(control, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(reports, O_CLOEXEC), 0);
    if (terminal) {
      pty_ = std::make_unique<testsupport::Pty>();
    } else {
      EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    }
    child_ = std::make_unique<testsupport::Child>(
        [&] {
          ::close(control[1]);
          ::close(reports[0]);
          if (!terminal) {
            ::close(err[0]);
            ::setsid();  // no controlling terminal
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(err[1], 2);
          }
          for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
          base::StringWriter sink;
          auto install = [&](base::Writer& out) {
            return scriptedInstall(control[0], reports[1], out);
          };
          setup::ExitCode code =
              setup::installWindow(sink, logPath, {install, setup::tell, setup::restart});
          writeAll(reports[1],
                   "code=" + std::to_string(static_cast<uint32_t>(code)) + "\nlog=" + sink.bytes);
          return 0;
        },
        pty_.get());
    ::close(control[0]);
    ::close(reports[1]);
    if (!terminal) {
      ::close(err[1]);
      stderr_ = err[0];
      output_ = std::make_unique<testsupport::Output>(stderr_);
    }
    control_ = control[1];
    report_ = reports[0];
  }

  ~WindowRun() {
    child_.reset();  // kills a child still running
    ::close(control_);
    pty_.reset();
    output_.reset();
    if (stderr_ >= 0) ::close(stderr_);
    ::close(report_);
  }

  WindowRun(const WindowRun&) = delete;
  WindowRun& operator=(const WindowRun&) = delete;

  // screen is the text of the last whole frame and what was drawn over it since.
  std::string screen() { return pty_ ? pty_->screen() : output_->screen(); }
  // waitFor waits until the screen shows `text`.
  bool waitFor(std::string_view text) {
    return pty_ ? pty_->waitFor(text) : output_->waitFor(text);
  }

  void type(std::string_view keys) { pty_->type(keys); }
  // inputTaken waits until the window has read every key typed.
  bool inputTaken() { return pty_->inputTaken(); }

  void say(std::string_view line) { writeAll(control_, "say:" + std::string(line) + "\n"); }
  void sayRaw(std::string_view text) { writeAll(control_, "raw:" + std::string(text) + "\n"); }
  void exit(uint32_t code) { writeAll(control_, "exit:" + std::to_string(code) + "\n"); }

  // waitReport waits until the child's report holds `text`.
  bool waitReport(std::string_view text) {
    for (auto end = Clock::now() + testsupport::patience; !report.contains(text);) {
      if (!readReport(end)) return false;
    }
    return true;
  }

  bool running() { return child_->running(); }

  // finish waits for the child to end and returns installWindow's result, or -1.
  int64_t finish() {
    auto end = Clock::now() + testsupport::patience;
    while (readReport(end)) {
    }
    size_t at = report.find("code=");
    if (child_->wait() != 0 || at == std::string::npos) return -1;
    size_t logAt = report.find("\nlog=", at);
    log = report.substr(logAt + 5);
    return std::stoll(report.substr(at + 5, logAt - at - 5));
  }

  std::string report;  // what the child reported so far
  std::string log;     // what the run wrote to the log, once finished

 private:
  // readReport reads what the child reported; false at its end or at `end`.
  bool readReport(Clock::time_point end) {
    pollfd p{report_, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(report_, buf, sizeof buf);
    if (n <= 0) return false;
    report.append(buf, static_cast<size_t>(n));
    return true;
  }

  std::unique_ptr<testsupport::Pty> pty_;
  int stderr_ = -1;  // without a terminal: the read side of the child's standard error
  std::unique_ptr<testsupport::Output> output_;
  std::unique_ptr<testsupport::Child> child_;
  int control_ = -1;
  int report_ = -1;
};

// FakeWindows is a SystemRoot folder whose shutdown.exe records its arguments.
struct FakeWindows {
  FakeWindows() {
    fs::copy(fs::path(TARNEL_SOURCE_DIR) / "tests/fixtures/SystemRoot", root / "Windows",
             fs::copy_options::recursive);
    fs::create_directories(root / "record");
  }

  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"TERM", "xterm"},
            {"SystemRoot", (root / "Windows").string()},
            {"TARNEL_FAKE_RECORD", (root / "record").string()}};
  }
  bool restarted() const { return fs::exists(root / "record/shutdown.args"); }
  std::string shutdownArgs() const { return testsupport::readFile(root / "record/shutdown.args"); }

  testsupport::TempDir scratch{"tarnel-window-"};
  fs::path root = scratch.path();
};

TEST(InstallWindow, StaysWhileInstallingAndFollowsTheStagesToTheFailurePage) {
  FakeWindows windows;
  WindowRun w(windows.env());
  ASSERT_TRUE(w.waitFor("( Cancel )")) << w.screen();  // Cancel disabled
  ASSERT_TRUE(w.waitFor("█")) << w.screen();           // the marquee moves
  ASSERT_TRUE(w.waitReport("started\n"));
  std::string screen = w.screen();
  EXPECT_TRUE(screen.contains("(*) Installing Tarnel")) << screen;
  EXPECT_TRUE(screen.contains("Getting ready ...")) << screen;

  // Enter, Escape, space and Ctrl-C while installing: nothing closes the window. The right
  // arrow, which moves nothing here, decides the lone Escape at once.
  w.type("\r");
  w.type(" ");
  w.type("\x03");
  w.type("\x1b");
  w.type("\x1b[C");
  ASSERT_TRUE(w.inputTaken()) << "the window did not read the keys";
  EXPECT_TRUE(w.screen().contains("Installing Tarnel")) << w.screen();

  // The window handles the stage that the install now reports after the keys it has read: a
  // window that they closed would never show it.
  w.say("tarnel: unpacking the install ...");
  w.say("2025/03/14 09:26:53 install: checking host readiness");
  ASSERT_TRUE(w.waitFor("Checking this computer can run Tarnel ...")) << w.screen();
  EXPECT_TRUE(w.running());
  w.say("install: fetching + verifying tarnel/agent.bin\r");
  ASSERT_TRUE(w.waitFor("Getting Tarnel's files (this can take a few minutes) ...")) << w.screen();
  w.say("a line with no stage");
  w.say("install: ERROR: the disk is full");
  w.sayRaw("tarnel: giving up");  // no line feed: it arrives through flush
  w.exit(5);

  ASSERT_TRUE(w.waitFor("(X) The install did not finish")) << w.screen();
  screen = w.screen();
  EXPECT_TRUE(screen.contains("The disk is full.")) << screen;
  EXPECT_TRUE(screen.contains("Everything the install did is in")) << screen;
  EXPECT_TRUE(screen.contains("[ v Show details ]")) << screen;
  EXPECT_TRUE(screen.contains("[>Close<]")) << screen;
  EXPECT_FALSE(screen.contains("Cancel")) << screen;

  w.type("\t");  // round to the details control
  ASSERT_TRUE(w.waitFor("[>v Show details<]")) << w.screen();
  w.type("\r");
  ASSERT_TRUE(w.waitFor("[>^ Hide details<]")) << w.screen();
  screen = w.screen();
  for (const char* kept :
       {"tarnel: unpacking the install ...", "2025/03/14 09:26:53 install: checking host readiness",
        "a line with no stage", "install: ERROR: the disk is full", "tarnel: giving up"}) {
    EXPECT_TRUE(screen.contains(kept)) << kept << "\n" << screen;
  }

  w.type("\x1b");  // presses Close
  EXPECT_EQ(w.finish(), 5) << w.report;
  EXPECT_EQ(w.log,
            "tarnel: unpacking the install ...\n"
            "2025/03/14 09:26:53 install: checking host readiness\n"
            "install: fetching + verifying tarnel/agent.bin\r\n"
            "a line with no stage\n"
            "install: ERROR: the disk is full\n"
            "tarnel: giving up");
  EXPECT_FALSE(windows.restarted());
}

TEST(InstallWindow, EndingPageAndItsButtonGiveTheCode) {
  struct Case {
    const char* name;
    uint32_t code;
    const char* shown;  // on the ending page, with its buttons as first drawn
    const char* buttons;
    const char* keys;  // typed once the ending page shows
    bool restarts;
  };
  const Case cases[] = {
      {"installed", 0, "Tarnel is starting. Open Tarnel from the Start menu.", "[>Close<]", "\r",
       false},
      {"restart now", 3010, "Windows must restart once to finish setting up Tarnel.",
       "[>Restart now<] [ Later ]", "\r", true},
      {"later", 3010, "Windows must restart once to finish setting up Tarnel.",
       "[>Restart now<] [ Later ]", "\x1b[C\r", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows windows;
    WindowRun w(windows.env());
    ASSERT_TRUE(w.waitReport("started\n"));
    w.say("install: installed");
    ASSERT_TRUE(w.waitFor("Finishing ...")) << w.screen();
    w.exit(c.code);
    ASSERT_TRUE(w.waitFor("(*) Tarnel is installed")) << w.screen();
    ASSERT_TRUE(w.waitFor(c.buttons)) << w.screen();
    std::string screen = w.screen();
    EXPECT_TRUE(screen.contains(c.shown)) << screen;
    EXPECT_FALSE(screen.contains("details")) << screen;
    w.type(c.keys);
    EXPECT_EQ(w.finish(), c.code) << w.report;
    EXPECT_EQ(w.log, "install: installed\n");
    EXPECT_EQ(windows.restarted(), c.restarts);
    if (c.restarts) {
      EXPECT_EQ(windows.shutdownArgs(),
                "/r\n/t\n5\n/c\nTarnel: restarting once to finish the install\n");
    }
  }
}

TEST(InstallWindow, WithoutATerminalInstallsNothing) {
  struct Case {
    const char* name;
    bool terminal;
    const char* term;
    const char* error;
  };
  const Case cases[] = {
      {"no terminal", false, "xterm", "0x80070006"},
      {"dumb terminal", true, "dumb", "0x80070032"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows windows;
    auto env = windows.env();
    env[0].second = c.term;
    WindowRun w(env, c.terminal);
    std::string message = std::string("Tarnel Setup could not open its window (error ") + c.error +
                          "), so it installed nothing.";
    ASSERT_TRUE(w.waitFor(message)) << w.screen();
    if (c.terminal) w.type("\r");  // the message waits for Enter on a terminal
    EXPECT_EQ(w.finish(), 1) << w.report;
    EXPECT_FALSE(w.report.contains("started")) << w.report;
    EXPECT_EQ(w.log, "");
  }
}

}  // namespace
