/*
 * Small helpers for paths, file writes and printed output. replaceFile builds on writeNew, so new
 * content is complete and closed before it takes the final name.
 */
#include "tools/tarnel-release/shared.h"

#include <fmt/core.h>
#include <boost/json/serialize.hpp>

#include "agent/platform/platform.h"

namespace release {

std::string_view baseName(std::string_view path) {
  // Both separators count on every platform; a path ending in one gives an empty name.
  size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

base::Status writeNew(const std::string& path, std::string_view bytes, uint32_t mode) {
  auto f = platform::createFile(path, mode, platform::Create::exclusive);
  if (!f) return f.error();
  if (auto st = f->write(bytes); !st) return st;
  // Closing can report a write that failed late, so its status is the result.
  return f->close();
}

base::Status replaceFile(const std::string& path, std::string_view bytes, uint32_t mode) {
  std::string fresh = path + ".new";
  if (auto st = writeNew(fresh, bytes, mode); !st) return st;
  auto st = platform::renameReplace(fresh, path);
  // A leftover would make the next exclusive create of this name fail.
  if (!st) base::ignore(platform::removeFile(fresh));
  return st;
}

std::string sizeText(uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  const char* units[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1000;
  size_t unit = 0;
  // Units are decimal: 1234567 becomes 1234.567 KB, then "1.2 MB". Values past the last unit stay
  // in TB.
  while (value >= 1000 && unit + 1 < std::size(units)) {
    value /= 1000;
    unit++;
  }
  return fmt::format("{:.1f} {}", value, units[unit]);
}

std::string counted(size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

void printJson(const boost::json::value& v) {
  fmt::print("{}\n", boost::json::serialize(v));
}

}  // namespace release
