// Drawing a task dialog page on a terminal with ANSI escapes, and decoding the keys it takes.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "agent/platform/posix/taskdialog_page.h"

namespace platform::taskdialog {

// focusDetails is the focus value of the details control; other values index the page's buttons.
inline constexpr int focusDetails = -1;

// State is what the dialog shows beyond its page.
struct State {
  std::set<int32_t> disabled;  // button identifiers
  bool expanded = false;
  int focus = 0;
  bool marquee = false;  // the marquee bar moves
  int marqueeStep = 0;
};

// Frame is one drawn page: the bytes that redraw the whole screen and where the progress bar
// is, so that a marquee step redraws the bar alone.
struct Frame {
  std::string bytes;
  int barRow = 0;  // 1-based; 0 when no bar is shown
  int barColumn = 0;
  int barWidth = 0;
};

// drawFrame lays out `page` for a terminal of `columns` by `rows`.
Frame drawFrame(const Page& page, const State& state, int columns, int rows);

// drawBar redraws the bar of `frame` at marquee step `step`; a bar that does not move is empty.
std::string drawBar(const Frame& frame, bool moving, int step);

// wrap cuts `text` into lines of at most `width` characters, at spaces where it can.
std::vector<std::string> wrap(std::string_view text, size_t width);

enum class Key { next, previous, press, cancel };

// takeKeys removes the complete keys at the front of `pending` and returns them. A lone ESC
// stays pending, as it may begin a sequence, unless `final` says no more bytes followed it.
std::vector<Key> takeKeys(std::string& pending, bool final);

}  // namespace platform::taskdialog
