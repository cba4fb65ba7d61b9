// Device names as Windows 10's RtlIsDosDeviceName_U answers for one path element: an element
// whose stem (cut at its first "." or ":", trailing spaces removed) is a reserved name is a
// device, extension or not.
#include <array>

#include "agent/platform/platform.h"

namespace platform {

namespace {

bool equalAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

bool numberedPort(std::string_view stem) {
  if (stem.size() < 4) return false;
  if (!equalAsciiFold(stem.substr(0, 3), "COM") && !equalAsciiFold(stem.substr(0, 3), "LPT")) {
    return false;
  }
  std::string_view digit = stem.substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  return digit == "\u00B9" || digit == "\u00B2" || digit == "\u00B3";
}

}  // namespace

bool isDosDeviceName(std::string_view element) {
  std::string_view stem = element.substr(0, element.find_first_of(".:"));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> names{"CON", "PRN",    "AUX",
                                                         "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view n : names) {
    if (equalAsciiFold(stem, n)) return true;
  }
  return numberedPort(stem);
}

}  // namespace platform
