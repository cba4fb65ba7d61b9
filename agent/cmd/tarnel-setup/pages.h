// The install window's pure parts: the page record, the progress stages that output lines map
// to, and the ending pages composed from an install run's result.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "agent/cmd/tarnel-setup/exit_code.h"

namespace setup {

// PageKind is what a page of the install window stands for; it chooses the page's icon and
// buttons.
enum class PageKind {
  installing,  // the marquee and a greyed Cancel
  installed,   // Close
  restart,     // "Restart now" and "Later"
  failed,      // the error icon and Close
};

// Page is one page of the install window.
struct Page {
  PageKind kind;
  std::string instruction;  // the large line at the top; empty for none
  std::string content;      // the text under it; empty for none
  std::string details;      // shown under "Show details"; empty for no details control
};

// installing is the window's first page.
extern const Page installing;

// Stage is one row of the stage table: lines whose lower-cased sentence starts with one of
// `from` show `show`.
struct Stage {
  std::string_view show;
  std::span<const std::string_view> from;
};

// stages is the stage table, searched in order.
extern const std::array<Stage, 8> stages;

// detailLines is the most output lines the window keeps and the failure page shows.
inline constexpr size_t detailLines = 15;

// supportURL is the support forum's address shown on the failure page.
extern const std::string_view supportURL;

// said is the sentence a raw output line says: without its timestamp and speaker prefix,
// trimmed and capitalised.
std::string said(std::string_view line);

// sentence is `s` trimmed of white space with its first character upper-cased.
std::string sentence(std::string_view s);

// period is `s` ending in a full stop; the empty text stays empty.
std::string period(std::string_view s);

// step is the stage text for one output line, or empty when the line selects no stage. The
// result points into the static stage table.
std::string_view step(std::string_view line);

// reason is the failure sentence found in `tail` (oldest line first), or empty.
std::string reason(std::span<const std::string> tail);

// ending is the page that ends an install run with exit code `code`.
Page ending(ExitCode code, std::span<const std::string> tail, std::string_view logPath);

}  // namespace setup
