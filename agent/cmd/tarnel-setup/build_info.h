// The build's settings as the setup's program file records them, for the release tool to read
// back: buildInfoTag, then "version=V\nbase=URL\n", then a NUL.
#pragma once

#include <string_view>

namespace setup {

inline constexpr std::string_view buildInfoTag = "tarnel-setup build\n";

}  // namespace setup
