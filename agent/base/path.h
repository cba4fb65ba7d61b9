// Lexical path rules: slash-separated paths (URLs, release paths) and Windows paths, where
// both "\" and "/" separate elements. Nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace base {

// cleanSlash cleans a slash-separated path: repeated slashes collapse, "." elements go, ".."
// removes the element before it where there is one (and is dropped after a leading "/"), a
// trailing slash goes, and an empty result becomes ".".
std::string cleanSlash(std::string_view p);

// joinSlash joins the non-empty parts with "/" and cleans the result; two empty parts give "".
std::string joinSlash(std::string_view a, std::string_view b);

// cleanWindows cleans a path without a volume by the same rules, taking both separators and
// writing backslashes.
std::string cleanWindows(std::string_view p);

// baseWindows is the last element of a Windows path: trailing separators dropped, a drive
// prefix ignored, "." for an empty path.
std::string baseWindows(std::string_view p);

// deviceStem is the part of one path element that Windows matches against device names: the
// element up to its first "." or ":", trailing spaces dropped.
std::string_view deviceStem(std::string_view element);

// isDeviceStem reports whether `stem` is a reserved device name in any ASCII letter case: CON,
// PRN, AUX, NUL, CONIN$, CONOUT$, or COM and LPT followed by 1 to 9 or a superscript 1, 2 or 3.
bool isDeviceStem(std::string_view stem);

}  // namespace base
