/*
 * Reads, replaces and lists files for tests, reporting most failures to the running test instead
 * of throwing.
 */
#include "support/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace testsupport {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "read " << path << ": cannot open it";
    return "";
  }
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string readFileIfAny(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return "";
  return readFile(path);
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::error_code ec;
  fs::path parent = fs::path(path).parent_path();
  // A failure here is not reported by itself; it shows when the temporary file cannot be opened.
  if (!parent.empty()) fs::create_directories(parent, ec);
  std::string tmp = path + ".tmp";
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Checked after close, the stream state covers a failed open, write or final flush together, so
  // a partial file is not renamed over the old one.
  if (!out) {
    ADD_FAILURE() << "write " << tmp;
    return;
  }
  fs::rename(tmp, path, ec);
  EXPECT_FALSE(ec) << "rename " << tmp << " to " << path << ": " << ec.message();
}

std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  // An error ends the walk, so a folder that does not exist gives an empty list.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory()) files.push_back(fs::relative(it->path(), dir).generic_string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace testsupport
