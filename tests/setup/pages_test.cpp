/*
 * Pins the words that the setup pages show, from one raw output line up to a whole ending page.
 * The early tests cover the pieces: said strips a line's prefixes, sentence and period shape the
 * text, and step turns it into a stage. The later ones cover what is built from a run's last
 * lines: reason picks the line that explains a failure, and ending makes a page from the exit
 * code, those lines and the log's path. The cases are mainly tables checked with EXPECT, so a
 * wrong row is reported and the rows after it still run. The tests share only constants and need
 * no order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/base/quote.h"
#include "agent/cmd/tarnel-setup/pages.h"

namespace {

using setup::ExitCode;
using setup::Page;
using setup::PageKind;

// The stage texts are spelled out here and not read from setup::stages, so a changed wording fails
// the Step tests until it is repeated here. The window tests spell out several of them too.
const std::string ready = "Getting ready ...";
const std::string adapter = "Adding Tarnel's network adapter ...";
const std::string feature = "Turning on a Windows feature Tarnel needs ...";
const std::string checking = "Checking this computer can run Tarnel ...";
const std::string files = "Getting Tarnel's files (this can take a few minutes) ...";
const std::string installingTarnel = "Installing Tarnel ...";
const std::string network =
    "Connecting Tarnel to your network (the connection drops for a moment) ...";
const std::string finishing = "Finishing ...";

struct TextCase {
  std::string in, want;
};

// The order of the cuts decides the results: white space, timestamp, white space again, one
// "tarnel:", one "install:", then the trim and the capital. So "tarnel:install: laying the warden"
// loses both prefixes and becomes "Laying the warden". Prefixes match by case, and a timestamp
// inside the text stays.
TEST(Said, DropsTimestampAndSpeakerPrefixes) {
  TextCase cases[] = {
      {"2025/03/14 09:26:53 tarnel: unpacking the install ...", "Unpacking the install ..."},
      {"tarnel:install: laying the warden", "Laying the warden"},
      {"tarnel: install: x", "Install: x"},  // the space after "tarnel:" hides "install:"
      {"install:tarnel: x", "Tarnel: x"},    // "tarnel:" is never looked for second
      {"install: x", "X"},
      {"tarnel:tarnel: x", "Tarnel: x"},  // each prefix at most once
      {"TARNEL: installed", "TARNEL: installed"},
      {"Install: x", "Install: x"},
      {"tarnel:", ""},
      {"", ""},
      {" \t\r ", ""},
      {"\u00a0 tarnel: x\u2003", "X"},  // Unicode white space at both ends
      {"  2025/03/14 09:26:53 \u00a0tarnel: x", "X"},
      {"2025/03/14 09:26:53tarnel: x", "X"},
      {"x 2025/03/14 09:26:53 y", "X 2025/03/14 09:26:53 y"},
  };
  for (const auto& c : cases) EXPECT_EQ(setup::said(c.in), c.want) << base::quote(c.in);
}

// A timestamp is exactly 19 bytes with at least one byte after it. The hour may be padded with a
// space: "2025/03/14", a space, " 9:26:53" is 10 + 1 + 8 = 19. The date must exist in the
// calendar, so April 31 keeps its line whole.
TEST(Said, CutsOnlyAValidTimestampFollowedByText) {
  struct Case {
    std::string line;
    bool cut;
  } cases[] = {
      {"2025/03/14 09:26:53 x", true},
      {"2025/03/14  9:26:53 x", true},    // two spaces, one-digit hour
      {"2025/03/14 9:26:53 x", false},    // 18 bytes: the 19th is left over
      {"2025/03/14  09:26:53 x", false},  // 20 bytes
      {"2025/03/14\t09:26:53 x", false},
      {"2025/03/14 09:26:53", false},  // exactly 19 bytes stays whole
      {"2025/03/14 09:26:53x", true},
      {"2025/01/31 00:00:00 x", true},
      {"2025/12/31 23:59:59 x", true},
      {"2025/04/30 10:00:00 x", true},
      {"2025/04/31 10:00:00 x", false},
      {"2025/02/28 10:00:00 x", true},
      {"2025/02/29 10:00:00 x", false},
      {"2025/02/30 10:00:00 x", false},
      {"2024/02/29 10:00:00 x", true},   // leap year
      {"2000/02/29 10:00:00 x", true},   // divisible by 400
      {"1900/02/29 10:00:00 x", false},  // divisible by 100 only
      {"2025/00/10 10:00:00 x", false},
      {"2025/13/10 10:00:00 x", false},
      {"2025/03/00 10:00:00 x", false},
      {"2025/03/14 24:00:00 x", false},
      {"2025/03/14 23:60:00 x", false},
      {"2025/03/14 23:00:60 x", false},
      {"2025/03/14  0:00:00 x", true},
      {"2025-03-14 09:26:53 x", false},
      {"2025/3/14  09:26:53 x", false},
      {"+025/03/14 09:26:53 x", false},
      {"2025/03/14 09:2a:53 x", false},
      {"2025/03/14 09.26.53 x", false},
  };
  for (const auto& c : cases) {
    // The rows to be cut hold just "x" after the stamp, which leaves "X". The other rows begin
    // with a digit or a plus sign, which have no upper case, so the line must come back unchanged.
    std::string want = c.cut ? "X" : c.line;
    EXPECT_EQ(setup::said(c.line), want) << c.line;
  }
}

// The first character is a whole code point, not a byte: "é" takes two bytes and still becomes
// "É". An invalid first byte is replaced even though it has no upper case, so "\xff" and "abc"
// grow from 4 bytes to 6.
TEST(Sentence, TrimsAndUpperCasesTheFirstCharacterOnly) {
  // The literals with "\xff" and "\xc3" are split before "abc" because a hex escape takes every
  // hex digit that follows, and a, b and c are hex digits.
  TextCase cases[] = {
      {"  x  ", "X"},
      {"élan", "Élan"},
      {"", ""},
      {" \u3000 ", ""},
      {"\xff"
       "abc",
       "\ufffd"
       "abc"},  // an invalid first byte counts as U+FFFD
      {"\xc3"
       "abc",
       "\ufffd"
       "abc"},
      {"ǆemal", "Ǆemal"},  // simple mapping, not title case
      {"ßx", "ßx"},        // no simple upper-case form
      {"1st try", "1st try"},
      {"already Up", "Already Up"},
      {"xYZ", "XYZ"},
  };
  for (const auto& c : cases) EXPECT_EQ(setup::sentence(c.in), c.want) << base::quote(c.in);
}

// Only the very last character counts. "Wait ..." already ends in a full stop and stays, while
// "Done. " ends in a space and gets a second one, so a caller must trim first. Empty text stays
// empty, which lets a missing reason remain recognizable.
TEST(Period, EndsInOneFullStop) {
  TextCase cases[] = {
      {"", ""},
      {"Done", "Done."},
      {"Done.", "Done."},
      {"Wait ...", "Wait ..."},
      {"Really?", "Really?."},
      {"Done. ", "Done. ."},
      {"完了。", "完了。."},
  };
  for (const auto& c : cases) EXPECT_EQ(setup::period(c.in), c.want) << base::quote(c.in);
}

// A stage is chosen by how the text begins, and one word is often too little: "Fetching the TAP"
// is the adapter, "Fetching +" the files and "fetching the current" still the first stage. A
// shortened prefix in the table could therefore take lines from another stage. A new prefix needs
// a row here.
TEST(Step, MapsEveryPrefixToItsStage) {
  TextCase cases[] = {
      {"tarnel: unpacking the install ...", ready},
      {"tarnel: fetching the current stable release ...", ready},
      {"tarnel: release v5.1 and its install.ps1 verified", ready},
      {"Bootstrapping the installer agent", ready},
      {"Fetching the TAP network driver ...", adapter},
      {"Installing the TAP network driver ...", adapter},
      {"The TAP driver is installed", adapter},
      {"Turning on the Windows Hypervisor Platform ...", feature},
      {"The Windows Hypervisor Platform is on", feature},
      {"Checking host readiness ...", checking},
      {"Fetching + verifying 3 artifacts", files},
      {"Verified artifact", files},
      {"tarnel/agent.exe 12 MB", files},
      {"vm/disk.vhdx 2 GB", files},
      {"Tarnel is stopping ...", installingTarnel},
      {"Keeping the VM image", installingTarnel},
      {"No VM image yet", installingTarnel},
      {"Nightly backups are on", installingTarnel},
      {"Restricting the data folder", installingTarnel},
      {"Letting users start Tarnel", installingTarnel},
      {"Registering the service", installingTarnel},
      {"Updating the PATH", installingTarnel},
      {"Laying the warden", installingTarnel},
      {"Installing the agent's update script", installingTarnel},
      {"Installing the notification-area icon", installingTarnel},
      {"Adding a firewall rule", installingTarnel},
      {"Allowing the VM through the firewall", installingTarnel},
      {"Note: the VM starts later", installingTarnel},
      {"Building the network bridge ...", network},
      {"The bridge is built", network},
      {"Removing the staging folder", finishing},
      {"Flushing the installed files", finishing},
      {"installed", finishing},
  };
  for (const auto& c : cases) EXPECT_EQ(setup::step(c.in), c.want) << c.in;
}

// The text that said returns is lower-cased and compared from its start; an empty result means no
// stage. "  VERIFIED  artifact" matches, but "tarnel: verified" does not, as the prefix includes
// the space after the word. "tarnel: install: installed" keeps its "install:" and so misses
// "installed".
TEST(Step, MatchesTheLowerCasedSentenceOnly) {
  TextCase cases[] = {
      {"2025/03/14 09:26:53 tarnel: unpacking the install ...", ready},
      {"tarnel:install: laying the warden", installingTarnel},
      {"  VERIFIED  artifact", files},
      {"\u0130nstalled", finishing},  // U+0130 lower-cases to a plain "i"
      {"TARNEL: installed", ""},
      {"2025/02/30 10:00:00 installed", ""},  // the date stays, so the text starts with a digit
      {"tarnel: release", ""},
      {"tarnel: released v5.1", ""},
      {"tarnel: verified", ""},
      {"tarnel: note:x", ""},
      {"tarnel: install: installed", ""},
      {"the unpacking the install", ""},
      // The HTTP layer's lines about a proxy from Windows' settings leave the stage as it is.
      {"tarnel: using proxy http://127.0.0.1:3128 from Windows' PAC script", ""},
      {"tarnel: proxy http://a:8080 from Windows' PAC script could not be reached (x); trying "
       "the next in its list",
       ""},
      {"tarnel: a direct connection, as Windows' PAC script says, failed (x); trying the next "
       "in its list",
       ""},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(setup::step(c.in), c.want) << base::quote(c.in);
}

// The page shown before any output must already carry the first stage's text; otherwise the first
// reported line of that stage would change the words on the screen. Comparing with the table ties
// the two together.
TEST(Step, FirstPageShowsTheFirstStage) {
  EXPECT_EQ(setup::installing.content, setup::stages[0].show);
  EXPECT_EQ(setup::installing.instruction, "Installing Tarnel");
  EXPECT_EQ(setup::installing.kind, setup::PageKind::installing);
  EXPECT_EQ(setup::installing.details, "");
}

// The search runs from the last line back to one that holds "ERROR: " with its space, and takes
// what follows the first such marker in it. An error wins over later ordinary lines: "older" is
// chosen although "could not reach the server" comes after it. The text is then trimmed,
// capitalized and closed with a full stop.
TEST(Reason, FirstPassTakesTheLastErrorLine) {
  struct Case {
    std::vector<std::string> tail;
    std::string want;
  } cases[] = {
      {{"tarnel: ERROR: x"}, "X."},
      {{"2025/03/14 09:26:53 install: ERROR: x"}, "X."},
      {{"tarnel: ERROR: first", "tarnel: ERROR: second", "tarnel: later"}, "Second."},
      {{"tarnel: ERROR: older", "tarnel: could not reach the server"}, "Older."},
      {{"tarnel: ERROR: copy failed: ERROR: again"}, "Copy failed: ERROR: again."},
      {{"tarnel: ERROR: done."}, "Done."},
      {{"tarnel: ERROR:   spaced out  "}, "Spaced out."},
      {{"tarnel: ERROR: better", "tarnel: ERROR: \t"}, ""},  // no search past the last marker
      {{"tarnel: ERROR: "}, ""},
      {{"tarnel: error: x", "tarnel: ERROR:x"}, "ERROR:x."},  // second pass: said of the line
  };
  for (const auto& c : cases) EXPECT_EQ(setup::reason(c.tail), c.want) << c.tail.back();
}

// Without an error marker, the last line that starts with "tarnel: " is used, white space before
// it aside. The space is required, so "tarnel:x" is passed over for the earlier "tarnel: counts".
// A timestamp in front also rules a line out here, although said would cut it.
TEST(Reason, SecondPassTakesTheLastSpeakerLine) {
  struct Case {
    std::vector<std::string> tail;
    std::string want;
  } cases[] = {
      {{"tarnel: installing the tap network driver ..."}, "Installing the tap network driver ..."},
      {{"tarnel: could not reach the server"}, "Could not reach the server."},
      {{"tarnel: first", "plain output", "tarnel: last", "more output"}, "Last."},
      {{"  \u00a0tarnel: indented"}, "Indented."},
      {{"tarnel: install: x"}, "Install: x."},
      {{"tarnel: counts", "tarnel:x"}, "Counts."},
      {{"tarnel: counts", "2025/03/14 09:26:53 tarnel: stamped"}, "Counts."},
      {{"tarnel:x"}, ""},
      {{"2025/03/14 09:26:53 tarnel: stamped"}, ""},
      {{"Tarnel: x", "install: y", "tarnel:"}, ""},
      {{"plain output"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // One row has an empty tail, on which back() would be undefined behaviour.
    EXPECT_EQ(setup::reason(c.tail), c.want) << (c.tail.empty() ? "" : c.tail.back());
  }
}

const std::string logPath = "C:\\Windows\\Temp\\tarnel-setup.log";

// Only the first paragraph of a failure page varies. The address comes from setup::supportURL, so
// changing it does not break these comparisons.
std::string failureContent(const std::string& why) {
  return why + "\n\nEverything the install did is in " + logPath + ". To ask for help, open " +
         std::string(setup::supportURL) + " and include that file.";
}

// Comparing field by field makes a failure name the part of the page that differs.
void expectPage(const Page& got, const Page& want) {
  EXPECT_EQ(got.instruction, want.instruction);
  EXPECT_EQ(got.content, want.content);
  EXPECT_EQ(got.details, want.details);
  EXPECT_EQ(got.kind, want.kind);
}

TEST(Ending, SuccessAndRestartIgnoreTheTail) {
  // The tail holds an error line that reason would pick, so any use of the tail on these pages
  // would show up in the content or the details.
  std::vector<std::string> tail = {"tarnel: ERROR: this is not looked at", "more"};
  Page success{PageKind::installed, "Tarnel is installed",
               "Tarnel is starting. Open Tarnel from the Start menu.", ""};
  Page restart{PageKind::restart, "Tarnel is installed",
               "Windows must restart once to finish setting up Tarnel. After the restart, log on: "
               "Tarnel finishes starting and opens in your browser.\n\nTo restart later, choose "
               "Restart, not Shut down.",
               ""};
  expectPage(setup::ending(ExitCode::installed, tail, logPath), success);
  expectPage(setup::ending(ExitCode::installed, {}, logPath), success);
  expectPage(setup::ending(ExitCode::restartRequired, tail, logPath), restart);
}

// When reason finds nothing, the exit code explains the failure, printed as an unsigned number:
// -3010 arrives as 4294967296 - 3010 = 4294964286 and must not count as a restart. The details
// keep the lines raw, prefixes and tabs included, joined by line feeds with none at the end.
TEST(Ending, FailurePageExplainsAndShowsTheLastLines) {
  struct Case {
    uint32_t code;
    std::vector<std::string> tail;
    std::string why, details;
  } cases[] = {
      {1,
       {"tarnel: unpacking the install ...",
        "tarnel: ERROR: this program carries neither an install nor the release key"},
       "This program carries neither an install nor the release key.",
       "tarnel: unpacking the install ...\n"
       "tarnel: ERROR: this program carries neither an install nor the release key"},
      {1, {"tarnel: ERROR: \t"}, "The install stopped (exit code 1).", "tarnel: ERROR: \t"},
      {5, {}, "The install stopped (exit code 5).", ""},
      {4294967295, {}, "The install stopped (exit code 4294967295).", ""},
      // -3010 as Windows passes it on: no restart
      {4294964286, {"output"}, "The install stopped (exit code 4294964286).", "output"},
      {1603, {"tarnel: the script said so."}, "The script said so.", "tarnel: the script said so."},
  };
  for (const auto& c : cases) {
    Page want{PageKind::failed, "The install did not finish", failureContent(c.why), c.details};
    expectPage(setup::ending(ExitCode{c.code}, c.tail, logPath), want);
  }
}

TEST(Ending, DetailsHoldTheLastFifteenOfTwentyLines) {
  std::vector<std::string> tail = {"tarnel: ERROR: the oldest line explains"};
  for (int i = 2; i <= 20; i++) tail.push_back("line " + std::to_string(i));
  std::string details;
  // Line i sits at index i - 1, so this joins tail[5] to tail[19], with a line feed before each
  // but the first.
  for (int i = 6; i <= 20; i++) details += (i > 6 ? "\n" : "") + tail[i - 1];

  Page got = setup::ending(ExitCode{2}, tail, logPath);
  EXPECT_EQ(got.details, details);
  EXPECT_EQ(got.content, failureContent("The oldest line explains."));

  // Exactly fifteen lines is the limit at which nothing may be dropped; the error line is now in
  // the details as well.
  tail.resize(15);
  std::string all = tail[0];
  for (size_t i = 1; i < tail.size(); i++) all += "\n" + tail[i];
  EXPECT_EQ(setup::ending(ExitCode{2}, tail, logPath).details, all);
}

// The other tests build their wanted text from this same constant and would pass even if it were
// empty.
TEST(Ending, SupportAddressIsSet) {
  EXPECT_TRUE(setup::supportURL.starts_with("https://"));
}

}  // namespace
