#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace fs = std::filesystem;

namespace testsupport {

TempDir::TempDir(std::string_view prefix) {
  std::error_code ec;
  fs::path parent = fs::temp_directory_path(ec);
  if (ec) parent = ".";
  std::random_device seed;
  std::mt19937_64 random(seed());
  // create_directory answers false for a name that exists: draw again, as mkdtemp does.
  for (int tries = 0; tries < 100; tries++) {
    fs::path dir = parent / (std::string(prefix) + std::to_string(random()));
    if (fs::create_directory(dir, ec)) {
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
      dir_ = dir.generic_string();
      return;
    }
    if (ec) break;
  }
  ADD_FAILURE() << "make a temporary folder in " << parent << ": " << ec.message();
}

TempDir::~TempDir() {
  if (dir_.empty()) return;
  std::error_code ec;
  // Read-only files and folders that a test made must not keep the folder alive.
  for (fs::recursive_directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (!it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(dir_, ec);
}

}  // namespace testsupport
