// ASCII case mapping, for names that the rules compare in ASCII only (device names, HTTP
// header names, system messages).
#pragma once

#include <string_view>

namespace base {

constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// equalAsciiFold compares two texts with ASCII letters taken without regard to case.
constexpr bool equalAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace base
