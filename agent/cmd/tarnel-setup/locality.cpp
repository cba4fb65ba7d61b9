// The locality test for payload entry names, judged by Windows rules on every platform.
#include "agent/cmd/tarnel-setup/payload.h"

#include <array>

#include "agent/base/path.h"

namespace setup {

namespace {

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

bool equalAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// isPortName matches COM or LPT followed by one digit 1 to 9 or a superscript 1, 2 or 3.
bool isPortName(std::string_view s) {
  if (s.size() < 4) return false;
  std::string_view prefix = s.substr(0, 3);
  if (!equalAsciiFold(prefix, "COM") && !equalAsciiFold(prefix, "LPT")) return false;
  std::string_view digit = s.substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  return digit == "\u00B9" || digit == "\u00B2" || digit == "\u00B3";
}

bool isDeviceStem(std::string_view stem) {
  static constexpr std::array<std::string_view, 6> names{"CON", "PRN",    "AUX",
                                                         "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view n : names) {
    if (equalAsciiFold(stem, n)) return true;
  }
  return isPortName(stem);
}

// isReservedName reports whether one element of a name is a device. Windows versions differ
// on device names with an extension or trailing spaces, so for those the running system's own
// answer counts.
bool isReservedName(std::string_view element) {
  std::string_view stem = element.substr(0, element.find_first_of(".:"));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  if (!isDeviceStem(stem)) return false;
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

}  // namespace setup
