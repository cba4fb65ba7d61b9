// The built program, run windowed on a terminal under tmux: the window follows the install's
// stages, refuses to close while it runs, and ends on the page that the script's code names.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "harness.h"
#include "support/child.h"
#include "support/files.h"
#include "support/wait.h"
#include "tmux.h"

namespace {

namespace fs = std::filesystem;

// A script that holds its first stage until the test creates the file GO, then goes on.
std::string waitingScript(const std::string& go, const std::string& rest) {
  return "echo \"install: checking host readiness\"\n"
         "while [ ! -e '" +
         go + "' ]; do sleep 0.05; done\n" + rest;
}

// boxRows are the texts inside the dialog's frame, trimmed, one a row.
std::vector<std::string> boxRows(const std::string& screen) {
  std::vector<std::string> rows;
  std::istringstream lines(screen);
  const std::string bar = "│";
  for (std::string line; std::getline(lines, line);) {
    size_t left = line.find(bar);
    size_t right = line.rfind(bar);
    if (left == std::string::npos || right == left) continue;
    std::string inside = line.substr(left + bar.size(), right - left - bar.size());
    size_t start = inside.find_first_not_of(' ');
    size_t end = inside.find_last_not_of(' ');
    rows.push_back(start == std::string::npos ? "" : inside.substr(start, end - start + 1));
  }
  return rows;
}

class WindowedInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the elevated copy needs root here";
    if (e2e::Tmux::program().empty()) GTEST_SKIP() << "tmux is not installed";
  }

  // start runs the setup with `script` as its carried install.ps1 in a tmux pane, windowed; the
  // pane's shell writes the exit code into exitFile() once the program has ended.
  void start(const std::string& script) {
    h.writeFile("payload/install.ps1", script);
    std::string exe = h.program(h.zipFolder("payload"));
    std::string runner =
        h.writeFile("run.sh",
                    "export TMPDIR='" + h.tmp() + "' SystemRoot='" + h.systemRoot +
                        "' TARNEL_FAKE_RECORD='" + h.root() +
                        "/record'\n"
                        "'" +
                        exe +
                        "'\n"
                        "echo $? > '" +
                        exitFile() + ".new' && mv '" + exitFile() + ".new' '" + exitFile() + "'\n",
                    0755);
    ASSERT_TRUE(tmux.start("sh '" + runner + "'"));
  }

  std::string exitFile() const { return h.root() + "/exit-code"; }
  std::string go() const { return h.root() + "/go"; }

  // exitCode waits for the program to end and returns its exit code, or -1.
  int exitCode() {
    if (!testsupport::eventually([&] { return fs::exists(exitFile()); })) return -1;
    return std::stoi(testsupport::readFile(exitFile()));
  }

  e2e::Harness h;
  e2e::Tmux tmux;
};

TEST_F(WindowedInstall, FollowsTheStagesRefusesToCloseAndEndsInstalled) {
  start(waitingScript(go(),
                      "echo \"install: fetching + verifying tarnel/agent.bin\"\n"
                      "echo \"install: registering the tarnel service\"\n"
                      "echo \"install: installed\"\n"
                      "exit 0\n"));
  ASSERT_TRUE(tmux.waitFor("Checking this computer can run Tarnel ...")) << tmux.screen();
  std::string screen = tmux.screen();
  EXPECT_TRUE(screen.contains("(*) Installing Tarnel")) << screen;
  EXPECT_TRUE(screen.contains("( Cancel )")) << screen;

  // Closing attempts while the script runs change nothing: Escape, and Enter on the disabled
  // Cancel. The right arrow between them, which moves nothing here, decides the lone Escape at
  // once.
  ASSERT_TRUE(tmux.keys({"Escape", "Right", "Enter"}));
  ASSERT_TRUE(tmux.keysTaken()) << "the program did not read the keys";
  EXPECT_TRUE(tmux.screen().contains("Checking this computer can run Tarnel ...")) << tmux.screen();
  EXPECT_FALSE(fs::exists(exitFile()));

  // The window handles the stages that the script reports from now on after the keys it has
  // read: a window that they closed would never show the installed page.
  h.writeFile("go", "");
  ASSERT_TRUE(tmux.waitFor("[>Close<]")) << tmux.screen();
  screen = tmux.screen();
  EXPECT_TRUE(screen.contains("(*) Tarnel is installed")) << screen;
  EXPECT_TRUE(screen.contains("Tarnel is starting. Open Tarnel from the Start menu.")) << screen;
  EXPECT_FALSE(fs::exists(exitFile()));

  ASSERT_TRUE(tmux.keys({"Enter"}));
  EXPECT_EQ(exitCode(), 0) << tmux.screen();
  EXPECT_EQ(h.log(),
            "tarnel: unpacking the install ...\n"
            "install: checking host readiness\n"
            "install: fetching + verifying tarnel/agent.bin\n"
            "install: registering the tarnel service\n"
            "install: installed\n");
  EXPECT_FALSE(fs::exists(h.root() + "/record/shutdown.args"));
  EXPECT_TRUE(h.unpackDirsLeft().empty());
}

TEST_F(WindowedInstall, AFailingScriptEndsOnTheFailurePageWithItsCode) {
  start(waitingScript(go(),
                      "echo \"install: ERROR: the disk is full\"\n"
                      "exit 7\n"));
  ASSERT_TRUE(tmux.waitFor("Checking this computer can run Tarnel ...")) << tmux.screen();
  h.writeFile("go", "");
  ASSERT_TRUE(tmux.waitFor("(X) The install did not finish")) << tmux.screen();
  std::string screen = tmux.screen();
  EXPECT_TRUE(screen.contains("[ v Show details ]")) << screen;
  EXPECT_TRUE(screen.contains("[>Close<]")) << screen;

  // The content's first line, under the instruction, is the failure sentence.
  std::vector<std::string> rows = boxRows(screen);
  auto at = std::find(rows.begin(), rows.end(), "(X) The install did not finish");
  ASSERT_NE(at, rows.end()) << screen;
  at = std::find_if(at + 1, rows.end(), [](const std::string& r) { return !r.empty(); });
  ASSERT_NE(at, rows.end()) << screen;
  EXPECT_EQ(*at, "The disk is full.") << screen;
  EXPECT_TRUE(screen.contains("Everything the install did is in")) << screen;

  ASSERT_TRUE(tmux.keys({"Enter"}));
  EXPECT_EQ(exitCode(), 7) << tmux.screen();
  EXPECT_EQ(h.log(),
            "tarnel: unpacking the install ...\n"
            "install: checking host readiness\n"
            "install: ERROR: the disk is full\n");
}

TEST_F(WindowedInstall, AStopSignalEndsTheScriptAndClosesTheWindowWithAnErrorLine) {
  // The stand-in powershell.exe becomes the script's shell, so the script's parent is the setup.
  const std::string pids = h.root() + "/pids";
  start(
      "echo \"install: checking host readiness\"\n"
      "echo $PPID $$ > '" +
      pids + ".new' && mv '" + pids + ".new' '" + pids +
      "'\n"
      "sleep 1000\n"
      "echo \"install: went on\"\n");
  ASSERT_TRUE(tmux.waitFor("Checking this computer can run Tarnel ...")) << tmux.screen();
  ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(pids); }));
  pid_t setup = 0;
  pid_t script = 0;
  std::istringstream(testsupport::readFile(pids)) >> setup >> script;
  ASSERT_GT(setup, 0);
  ASSERT_GT(script, 0);

  ASSERT_EQ(::kill(setup, SIGTERM), 0);

  EXPECT_EQ(exitCode(), 1) << tmux.screen();
  EXPECT_EQ(h.log(),
            "tarnel: unpacking the install ...\n"
            "install: checking host readiness\n"
            "tarnel: ERROR: the install was interrupted by SIGTERM\n");
  EXPECT_TRUE(h.unpackDirsLeft().empty());
  EXPECT_TRUE(testsupport::eventually([&] { return testsupport::processEnded(script); }));
  if (!testsupport::processEnded(script)) ::kill(-script, SIGKILL);  // its group: its sleep too
}

}  // namespace
