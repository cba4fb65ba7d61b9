// The Windows program's window under Wine on an X display of its own, driven as a user drives
// it: each page is read from its controls, clicked with the mouse, and
// kept as a screenshot under the build folder (wine-screenshots/<test>/).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <utility>

#include "agent/base/ascii.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "wine/desktop.h"
#include "wine/wine.h"

namespace {

namespace fs = std::filesystem;
using testing::EndsWith;
using testing::StartsWith;

const std::string title = "Tarnel Setup";
const std::string shots = TARNEL_TOOLS_DIR "/wine-screenshots";
constexpr uint32_t pbsMarquee = 0x08;
constexpr uint32_t ssTypeMask = 0x1F;
constexpr uint32_t ssIcon = 0x03;

class WineWindow : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(record());
    fs::create_directories(temp());
  }

  void TearDown() override { stop(); }

  std::string record() const { return scratch.path("record"); }
  std::string temp() const { return scratch.path("temp dir"); }
  std::string logPath() const { return wine::windowsPath(temp()) + "\\tarnel-setup.log"; }

  // gate is a file that the script waits for at `wait` (its Windows path).
  std::string gate(const std::string& name) {
    gates.push_back(scratch.path(name));
    return gates.back();
  }
  static std::string waitLine(const std::string& gatePath) {
    return "wait " + wine::windowsPath(gatePath) + "\n";
  }

  // start packs `script` as the carried install.ps1, signs the setup as a release is signed,
  // and starts it with `args` (none: windowed) on the display; finished() ends the wait for it.
  void start(const std::string& script, const std::vector<std::string>& args = {},
             std::vector<std::string> env = {}) {
    stop();
    std::string name = scratch.path("setup-" + std::to_string(++started));
    std::string packed = wine::pack(name, {{"install.ps1", script}});
    exe = name + "-signed.exe";
    testsupport::Ran signing = signer.sign(packed, exe);
    EXPECT_EQ(signing.code, 0) << signing.output;
    startAgain(args, std::move(env));
  }

  // startAgain starts the setup that start made once more, with `args`.
  void startAgain(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    stop();
    for (const auto& e : fs::directory_iterator(record())) fs::remove(e.path());
    env.push_back("TARNEL_FAKE_RECORD=" + wine::windowsPath(record()));
    for (const std::string& e : desktop.env()) env.push_back(e);
    running = std::async(std::launch::async, [this, args, env] {
      return w.run(exe, {.args = args, .env = env, .tempDir = temp()});
    });
  }

  // stop ends a setup that a failed test left running, so that the next one can start.
  void stop() {
    if (!running.valid() || !stillRunning()) return;
    for (const std::string& go : gates) testsupport::writeFile(go, "");
    w.tool("taskkill", {"/f", "/im", fs::path(exe).filename().string()});
    if (running.wait_for(testsupport::patience) == std::future_status::ready) return;
    // The future of std::async waits for its task when it goes: the run would hang there.
    std::fprintf(stderr, "%s could not be ended\n", exe.c_str());
    std::_Exit(1);
  }

  bool stillRunning() {
    return running.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  }

  // finished waits for the setup to end and returns what it did.
  wine::Outcome finished() {
    if (running.wait_for(testsupport::patience) != std::future_status::ready) {
      ADD_FAILURE() << "the setup did not end";
      return {0xFFFFFFFF, ""};
    }
    return running.get();
  }

  // shot keeps the screen as it is now as wine-screenshots/<test>/<page>.png.
  std::string shot(const std::string& page) {
    std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
    return desktop.screenshot(shots + "/" + test + "/" + page + ".png");
  }

  // page waits for the window to show `text` and fails the test when it does not.
  wine::Shown page(const std::string& text) {
    std::optional<wine::Shown> shown = desktop.waitFor(title, text);
    if (!shown) {
      std::optional<wine::Shown> now = desktop.window(title);
      ADD_FAILURE() << "the window never showed \"" << text << "\"; it shows: "
                    << (now ? testing::PrintToString(now->texts()) : "no window");
      return {};
    }
    return *shown;
  }

  // press clicks the visible button with `text`.
  void press(const wine::Shown& shown, const std::string& text) {
    const wine::Control* button = shown.visible(text);
    ASSERT_NE(button, nullptr) << "no button " << text;
    ASSERT_TRUE(button->enabled) << text;
    desktop.click(*button);
  }

  std::string recorded(const std::string& what) const {
    return testsupport::readFileIfAny(record() + "/" + what);
  }

  const wine::Prefix& w = wine::Prefix::shared();
  wine::Desktop desktop;
  testsupport::TempDir scratch{"tarnel-wine-window-"};
  wine::Signer signer{scratch.path()};
  std::vector<std::string> gates;
  std::string exe;
  int started = 0;
  std::future<wine::Outcome> running;
};

// mainIcon is the page's main icon: a static control that shows an icon.
const wine::Control* mainIcon(const wine::Shown& shown) {
  for (const wine::Control& c : shown.controls) {
    if (c.visible && c.kind == "Static" && (c.style & ssTypeMask) == ssIcon) return &c;
  }
  return nullptr;
}

// isRed tells a mean colour of the stock error icon (a red disc) from one of the program's own
// icon (a teal square).
bool isRed(const std::vector<int>& rgb) {
  return rgb[0] > rgb[2] + 40;
}

TEST_F(WineWindow, FollowsTheScriptsStagesUnderTheMarqueeAndClosesInstalled) {
  std::string first = gate("first"), second = gate("second");
  start("echo install: checking host readiness\n" + waitLine(first) +
        "echo install: fetching + verifying tarnel/agent.bin\n" + waitLine(second) +
        "echo install: registering the tarnel service\necho install: installed\nexit 0\n");

  wine::Shown checking = page("Checking this computer can run Tarnel ...");
  std::string checkingShot = shot("1-installing-checking");
  EXPECT_NE(checking.visible("Installing Tarnel"), nullptr);
  const wine::Control* marquee = checking.ofKind("msctls_progress32");
  ASSERT_NE(marquee, nullptr) << "no progress bar";
  EXPECT_EQ(marquee->style & pbsMarquee, pbsMarquee) << "the bar is a marquee";
  const wine::Control* cancel = checking.visible("Cancel");
  ASSERT_NE(cancel, nullptr);
  EXPECT_FALSE(cancel->enabled);
  const wine::Control* icon = mainIcon(checking);
  ASSERT_NE(icon, nullptr);
  EXPECT_FALSE(isRed(desktop.colour(checkingShot, icon->rect))) << "the program's own icon";

  testsupport::writeFile(first, "");
  wine::Shown files = page("Getting Tarnel's files (this can take a few minutes) ...");
  shot("2-installing-files");
  EXPECT_NE(files.ofKind("msctls_progress32"), nullptr);
  EXPECT_EQ(files.visible("Checking this computer can run Tarnel ..."), nullptr);

  testsupport::writeFile(second, "");
  wine::Shown installed = page("&Close");
  shot("3-installed");
  EXPECT_NE(installed.visible("Tarnel is installed"), nullptr);
  EXPECT_NE(installed.visible("Tarnel is starting. Open Tarnel from the Start menu."), nullptr);
  EXPECT_EQ(installed.ofKind("msctls_progress32"), nullptr) << "no marquee on an ending page";
  EXPECT_EQ(installed.visible("Cancel"), nullptr);
  EXPECT_TRUE(stillRunning()) << "the window stays until it is closed";

  press(installed, "&Close");
  wine::Outcome o = finished();
  EXPECT_EQ(o.code, 0u) << o.output;
  // The setup's own line ends with a line feed, the stand-in's with a carriage return too.
  EXPECT_EQ(testsupport::readFileIfAny(temp() + "/tarnel-setup.log"),
            "tarnel: unpacking the install ...\n"
            "install: checking host readiness\r\n"
            "install: fetching + verifying tarnel/agent.bin\r\n"
            "install: registering the tarnel service\r\n"
            "install: installed\r\n");
  EXPECT_EQ(recorded("shutdown.args"), "");
}

TEST_F(WineWindow, AFailingScriptEndsOnTheFailurePageWithItsReasonAndDetails) {
  start("echo install: checking host readiness\necho install: ERROR: the disk is full\nexit 7\n");
  wine::Shown failed = page("&Close");
  EXPECT_NE(failed.visible("The install did not finish"), nullptr);
  std::string failedShot = shot("1-failed");
  std::string content = "The disk is full.\n\nEverything the install did is in " + logPath() +
                        ". To ask for help, open ";
  const wine::Control* sentence = nullptr;
  for (const wine::Control& c : failed.controls) {
    if (c.visible && c.text.starts_with(content)) sentence = &c;
  }
  ASSERT_NE(sentence, nullptr) << testing::PrintToString(failed.texts());
  EXPECT_THAT(sentence->text, EndsWith(" and include that file."));
  const wine::Control* icon = mainIcon(failed);
  ASSERT_NE(icon, nullptr);
  EXPECT_TRUE(isRed(desktop.colour(failedShot, icon->rect))) << "the error icon";

  const std::string details =
      "tarnel: unpacking the install ...\ninstall: checking host readiness\n"
      "install: ERROR: the disk is full";
  EXPECT_EQ(failed.visible(details), nullptr) << "the details start hidden";
  press(failed, "Show details");
  page(details);
  wine::Shown shown = page("&Close");
  shot("2-failed-details");
  EXPECT_NE(shown.visible("Hide details"), nullptr);

  press(shown, "&Close");
  wine::Outcome o = finished();
  EXPECT_EQ(o.code, 7u) << o.output;
  EXPECT_EQ(recorded("shutdown.args"), "");
}

TEST_F(WineWindow, AScriptThatAsksForARestartRestartsNowOrLater) {
  const std::string shutdownArgs = "/r\n/t\n5\n/c\nTarnel: restarting once to finish the install\n";
  struct Case {
    std::string button;
    std::string recorded;
    std::string shot;
  } cases[] = {{"Restart now", shutdownArgs, "restart-now"}, {"Later", "", "restart-later"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    start("echo install: installed\nexit 3010\n");
    wine::Shown restart = page("Later");
    EXPECT_NE(restart.visible("Restart now"), nullptr);
    shot(c.shot);
    EXPECT_NE(restart.visible("Tarnel is installed"), nullptr);
    EXPECT_NE(restart.visible("Windows must restart once to finish setting up Tarnel. After the "
                              "restart, log on: Tarnel finishes starting and opens in your "
                              "browser.\n\nTo restart later, choose Restart, not Shut down."),
              nullptr)
        << testing::PrintToString(restart.texts());
    EXPECT_NE(restart.visible("Later"), nullptr);
    EXPECT_EQ(restart.visible("&Close"), nullptr);
    EXPECT_EQ(recorded("shutdown.args"), "") << "nothing restarts before the choice";

    press(restart, c.button);
    wine::Outcome o = finished();
    EXPECT_EQ(o.code, 3010u) << o.output;
    EXPECT_EQ(recorded("shutdown.args"), c.recorded);
  }
}

// closeBox is the middle of the close box that Wine draws at the right end of the caption.
std::pair<int, int> closeBox(const wine::Shown& shown) {
  return {shown.rect.right - 14, shown.rect.top + 12};
}

// While the script runs, the window refuses to close however it is asked. On the ending page,
// the key that presses the default button (Close) works, which shows that the keys refused
// before did reach the window.
TEST_F(WineWindow, ClicksAndKeysWhileInstallingChangeNothing) {
  std::string go = gate("go");
  start("echo install: checking host readiness\n" + waitLine(go) + "exit 0\n");
  wine::Shown installing = page("Checking this computer can run Tarnel ...");
  desktop.click(*installing.visible("Cancel"));
  auto [x, y] = closeBox(installing);
  desktop.clickAt(x, y);
  desktop.click(*installing.visible("Installing Tarnel"));
  desktop.keys({"Escape", "alt+F4", "Return", "space"});
  page("Checking this computer can run Tarnel ...");
  shot("1-installing");
  EXPECT_TRUE(stillRunning());

  testsupport::writeFile(go, "");
  wine::Shown installed = page("&Close");
  ASSERT_NE(installed.visible("Tarnel is installed"), nullptr);
  desktop.click(*installed.visible("Tarnel is installed"));
  desktop.keys({"Return"});
  wine::Outcome o = finished();
  EXPECT_EQ(o.code, 0u) << o.output;
}

// Wine shows a task dialog even without the manifest, which Windows does not: the proof that
// the manifest works is the comctl32.dll the process loaded.
TEST_F(WineWindow, TheWindowComesFromCommonControls6OfTheSideBySideStore) {
  start("exit 0\n");
  wine::Shown installed = page("&Close");
  std::vector<std::string> modules = desktop.modules(title);
  std::vector<std::string> comctl;
  for (std::string path : modules) {
    for (char& c : path) c = base::asciiLower(c);
    if (path.ends_with("\\comctl32.dll")) comctl.push_back(path);
  }
  ASSERT_EQ(comctl.size(), 1u) << testing::PrintToString(modules);
  EXPECT_THAT(comctl[0], StartsWith("c:\\windows\\winsxs\\amd64_microsoft.windows.common-controls_"
                                    "6595b64144ccf1df_6."));
  press(installed, "&Close");
  EXPECT_EQ(finished().code, 0u);
}

TEST_F(WineWindow, AnArgumentOtherThanSilentShowsTheMessageBoxAndEnds87) {
  // The arguments, and the one the message names: the first that is not /S.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused{
      {{"/x"}, "\"/x\""},
      {{"-S"}, "\"-S\""},
      {{"/S", "/silent"}, "\"/silent\""},
      {{"/S", "/x", "/y"}, "\"/x\""},
      {{""}, "\"\""},
      {{"/S "}, "\"/S \""}};
  start("exit 0\n", refused.front().first);
  for (size_t i = 0; i < refused.size(); i++) {
    const auto& [args, named] = refused[i];
    if (i > 0) startAgain(args);
    const std::string said = "Tarnel Setup does not know the argument " + named +
                             ". The only one is /S, a silent install.";
    wine::Shown box = page(said);
    if (i == 0) shot("message-box");
    ASSERT_NE(box.visible("OK"), nullptr) << named;
    desktop.click(*box.visible(said));
    desktop.keys({"Return"});
    wine::Outcome o = finished();
    EXPECT_EQ(o.code, 87u) << named << o.output;
    EXPECT_FALSE(fs::exists(temp() + "/tarnel-setup.log")) << named;
  }
}

}  // namespace
