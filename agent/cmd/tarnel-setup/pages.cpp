/*
 * Turns the install's output into the text of its window: a stage while it runs, and a last page
 * once it has ended. A raw line first loses its timestamp and speaker prefix, then its lower-cased
 * text is compared with the prefixes of the stage table, and the first match gives the stage. At
 * the end the exit code picks the page, and a failure takes its explanation from the last output
 * lines. The functions keep no state between calls, so the caller has to collect those lines and
 * pass them in, oldest first.
 */
#include "agent/cmd/tarnel-setup/pages.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "agent/base/unicode.h"
#include "agent/base/utf8.h"

namespace setup {

// The content equals the first stage's text, so the first "getting ready" line changes nothing on
// the page.
const Page installing{
    .kind = PageKind::installing,
    .instruction = "Installing Tarnel",
    .content = "Getting ready ...",
    .details = "",
};

namespace {

// Prefixes in these tables must be in lower case and without "tarnel:", because step compares them
// with text that has been lower-cased and stripped. A capital letter here would never match.
constexpr std::string_view readyFrom[] = {
    "unpacking the install",
    "fetching the current stable release",
    "release ",
    "bootstrapping the installer agent",
};
// The entries name the driver in full because this table is searched before installFrom, which
// also has lines beginning "installing the". A shorter prefix here would take those lines.
constexpr std::string_view adapterFrom[] = {
    "fetching the tap network driver",
    "installing the tap network driver",
    "the tap driver is installed",
};
constexpr std::string_view featureFrom[] = {
    "turning on the windows hypervisor platform",
    "the windows hypervisor platform is on",
};
constexpr std::string_view checkFrom[] = {
    "checking host readiness",
};
constexpr std::string_view filesFrom[] = {
    "fetching + verifying",
    "verified ",
    "tarnel/",
    "vm/",
};
constexpr std::string_view installFrom[] = {
    "tarnel is stopping",
    "keeping the vm image",
    "no vm image",
    "nightly backups",
    "restricting ",
    "letting users",
    "registering the",
    "updating the",
    "laying the warden",
    "installing the agent's update script",
    "installing the notification-area icon",
    "adding ",
    "allowing the vm",
    "note: ",
};
constexpr std::string_view networkFrom[] = {
    "building the network bridge",
    "the bridge is built",
};
constexpr std::string_view finishFrom[] = {
    "removing the staging",
    "flushing the installed files",
    "installed",
};

// Ten characters of date and nine of space and time. An hour of one digit fills the same width
// with a second space, as in "2024/03/05  9:07:30".
constexpr size_t timestampSize = 19;

// number reads exactly `n` ASCII digits at `pos`.
std::optional<int> number(std::string_view s, size_t pos, size_t n) {
  // Reading past the end gives no number instead of failing, so isTimestamp can ask for fields
  // without first checking the length.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// `month` must be 1 to 12, since it indexes the table; isTimestamp checks that before it calls.
// February has 29 days in 2000 but 28 in 1900, which 100 divides and 400 does not.
int daysIn(int month, int year) {
  constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : days[month - 1];
}

// isTimestamp reports whether all of `s` reads as "yyyy/mm/dd h:mm:ss" with one or more spaces
// before an hour of one or two digits.
bool isTimestamp(std::string_view s) {
  auto year = number(s, 0, 4);
  auto month = number(s, 5, 2);
  auto day = number(s, 8, 2);
  // The digits are tested first: a day read at 8 and 9 proves that positions 4 and 7 exist.
  if (!year || !month || !day || s[4] != '/' || s[7] != '/') return false;
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysIn(*month, *year)) return false;
  size_t pos = 10;
  while (pos < s.size() && s[pos] == ' ') pos++;
  if (pos == 10) return false;
  auto hour = number(s, pos, 2);
  size_t hourDigits = 2;
  // In "9:07:30" the second character is a colon, so the two-digit read fails and one digit is
  // tried.
  if (!hour) hour = number(s, pos, 1), hourDigits = 1;
  if (!hour || *hour > 23) return false;
  pos += hourDigits;
  auto minute = number(s, pos + 1, 2);
  auto second = number(s, pos + 4, 2);
  if (!minute || !second || s[pos] != ':' || s[pos + 3] != ':') return false;
  // The seconds must end the text. For "2024/03/05  9:07:30" `pos` is 13 after the hour, and 13 +
  // 6 is the full 19.
  return *minute <= 59 && *second <= 59 && pos + 6 == s.size();
}

// dropPrefix removes `prefix` from the front of `s` when it is there.
void dropPrefix(std::string_view& s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
}

}  // namespace

const std::array<Stage, 8> stages{{
    {"Getting ready ...", readyFrom},
    {"Adding Tarnel's network adapter ...", adapterFrom},
    {"Turning on a Windows feature Tarnel needs ...", featureFrom},
    {"Checking this computer can run Tarnel ...", checkFrom},
    {"Getting Tarnel's files (this can take a few minutes) ...", filesFrom},
    {"Installing Tarnel ...", installFrom},
    {"Connecting Tarnel to your network (the connection drops for a moment) ...", networkFrom},
    {"Finishing ...", finishFrom},
}};

const std::string_view supportURL = TARNEL_SUPPORT_URL;

std::string said(std::string_view line) {
  std::string_view s = base::trimSpace(line);
  // The line is trimmed beforehand so that a timestamp starts at position 0. A line that is only a
  // timestamp is not longer than 19 and keeps its text.
  if (s.size() > timestampSize && isTimestamp(s.substr(0, timestampSize))) {
    s.remove_prefix(timestampSize);
  }
  s = base::trimSpace(s);
  dropPrefix(s, "tarnel:");
  dropPrefix(s, "install:");
  return sentence(s);
}

std::string sentence(std::string_view s) {
  s = base::trimSpace(s);
  if (s.empty()) return "";
  // The first character may take several bytes and its capital a different number, so the result
  // is built anew and the rest is copied after `first.len`.
  base::Rune first = base::decodeRune(s);
  std::string out;
  base::appendUtf8(out, base::unicode::toUpper(first.cp));
  out.append(s.substr(first.len));
  return out;
}

std::string period(std::string_view s) {
  if (s.empty() || s.ends_with('.')) return std::string(s);
  return std::string(s) + ".";
}

// For example, "tarnel: Fetching the TAP network driver" becomes "fetching the tap network driver"
// and selects the network adapter stage.
std::string_view step(std::string_view line) {
  std::string text = base::toLowerText(said(line));
  for (const Stage& row : stages) {
    for (std::string_view prefix : row.from) {
      if (text.starts_with(prefix)) return row.show;
    }
  }
  return {};
}

// Both passes go from the newest line back, and an "ERROR: " anywhere in a line beats a newer line
// without it. With "tarnel: ERROR: disk full" followed by "tarnel: cleaning up", the result is
// "Disk full."
std::string reason(std::span<const std::string> tail) {
  constexpr std::string_view marker = "ERROR: ";
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
    size_t at = it->find(marker);
    if (at != std::string::npos) {
      return period(sentence(std::string_view(*it).substr(at + marker.size())));
    }
  }
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
    std::string_view trimmed = base::trimSpace(*it);
    if (trimmed.starts_with("tarnel: ")) return period(said(trimmed));
  }
  return "";
}

Page ending(ExitCode code, std::span<const std::string> tail, std::string_view logPath) {
  if (code == ExitCode::installed) {
    return {
        .kind = PageKind::installed,
        .instruction = "Tarnel is installed",
        .content = "Tarnel is starting. Open Tarnel from the Start menu.",
        .details = "",
    };
  }
  if (code == ExitCode::restartRequired) {
    return {
        .kind = PageKind::restart,
        .instruction = "Tarnel is installed",
        .content =
            "Windows must restart once to finish setting up Tarnel. After the restart, "
            "log on: Tarnel finishes starting and opens in your browser.\n\n"
            "To restart later, choose Restart, not Shut down.",
        .details = "",
    };
  }
  std::string why = reason(tail);
  // Any code other than the two above gets here, the script's own included. Without a usable line,
  // code 7 gives "The install stopped (exit code 7)."
  if (why.empty())
    why = fmt::format("The install stopped (exit code {}).", static_cast<uint32_t>(code));
  // `last` must not be asked for more lines than there are: 4 lines show 4, and 40 show the newest
  // 15. The reason above was still sought in the whole tail.
  auto shown = tail.last(std::min(tail.size(), detailLines));
  return {
      .kind = PageKind::failed,
      .instruction = "The install did not finish",
      .content = fmt::format(
          "{}\n\nEverything the install did is in {}. To ask for help, open {} and include "
          "that file.",
          why, logPath, supportURL),
      .details = fmt::format("{}", fmt::join(shown, "\n")),
  };
}

}  // namespace setup
