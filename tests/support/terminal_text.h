// Reading what a terminal program drew: its output with the escape sequences taken out.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// visibleText drops the escapes of terminal output; a cursor move starts a new line.
std::string visibleText(std::string_view raw);

// lastFrame is the visible text of the last whole frame in `raw` (from its last clear of the
// screen on) and what was drawn over it since.
std::string lastFrame(std::string_view raw);

}  // namespace testsupport
