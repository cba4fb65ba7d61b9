// The build's settings as the setup's program file records them, for the release tool to read
// back: buildInfoTag, then "version=V\nbase=URL\n", then a NUL. The program writes the record
// with buildRecord and the tool reads it with these names, so the two cannot drift.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace setup {

inline constexpr std::string_view buildInfoTag = "tarnel-setup build\n";
inline constexpr std::string_view versionField = "version";
inline constexpr std::string_view baseField = "base";

// buildRecord is the whole record, NUL included, for the version and the release server's base
// URL, made while compiling.
template <size_t VersionSize, size_t BaseSize>
consteval auto buildRecord(const char (&version)[VersionSize], const char (&base)[BaseSize]) {
  const std::string_view parts[] = {buildInfoTag, versionField, "=", {version, VersionSize - 1},
                                    "\n",         baseField,    "=", {base, BaseSize - 1},
                                    "\n"};
  // The tag, the names, two "=", two line feeds and the NUL, besides the values themselves.
  constexpr size_t fixed = buildInfoTag.size() + versionField.size() + baseField.size() + 5;
  std::array<char, fixed + (VersionSize - 1) + (BaseSize - 1)> record{};
  size_t at = 0;
  for (std::string_view part : parts) {
    for (char c : part) record[at++] = c;
  }
  return record;
}

}  // namespace setup
