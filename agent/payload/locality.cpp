// The locality test for payload entry names, judged by Windows rules on every platform.
#include "agent/payload/payload.h"

#include "agent/base/path.h"
#include "agent/platform/platform.h"

namespace payload {

namespace {

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

// isReservedName reports whether one element of a name is a device. Windows versions differ
// on device names with an extension or trailing spaces, so for those the running system's own
// answer counts.
bool isReservedName(std::string_view element) {
  std::string_view stem = base::deviceStem(element);
  if (!base::isDeviceStem(stem)) return false;
  if (stem.size() == element.size()) return true;
  return platform::isDosDeviceName(element);
}

}  // namespace

bool isLocalName(std::string_view name) {
  if (name.empty() || isSeparator(name[0])) return false;
  if (name.find(':') != std::string_view::npos) return false;
  // The system reads a path only up to a NUL, so such a name would not be the one judged.
  if (name.find('\0') != std::string_view::npos) return false;
  bool dotted = false;
  for (size_t i = 0; i <= name.size();) {
    size_t j = i;
    while (j < name.size() && !isSeparator(name[j])) j++;
    std::string_view element = name.substr(i, j - i);
    if (isReservedName(element)) return false;
    if (element == "." || element == "..") dotted = true;
    i = j + 1;
  }
  if (!dotted) return true;
  std::string cleaned = base::cleanWindows(name);
  return cleaned != ".." && !cleaned.starts_with("..\\");
}

}  // namespace payload
