// Small helpers that several of the release tool's commands use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>
#include <boost/json/value.hpp>

#include "agent/base/error.h"

namespace release {

// baseName is the last element of a "/" or "\" separated path.
std::string_view baseName(std::string_view path);

// writeNew creates `path`, which must not exist, with `bytes`.
base::Status writeNew(const std::string& path, std::string_view bytes, uint32_t mode = 0644);

// replaceFile writes `bytes` into a new file beside `path` and renames it over `path`, so that
// a reader finds the old content or the new, never a part.
base::Status replaceFile(const std::string& path, std::string_view bytes, uint32_t mode = 0644);

// sizeText is a byte count for people: "812 B", "4.2 KB", "180.3 MB", "8.6 GB" (powers of 1000).
std::string sizeText(uint64_t bytes);

// counted is `n` and the noun for it: "1 key", "2 keys".
std::string counted(size_t n, std::string_view one, std::string_view many);

// Lines prints a command's lines for people on standard output, or nothing when the command
// prints JSON instead.
class Lines {
 public:
  explicit Lines(bool quiet) : quiet_(quiet) {}

  template <class... Args>
  void operator()(fmt::format_string<Args...> format, Args&&... args) const {
    if (!quiet_) fmt::print("{}\n", fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  bool quiet_;
};

// printJson prints `v` and a line feed on standard output.
void printJson(const boost::json::value& v);

}  // namespace release
