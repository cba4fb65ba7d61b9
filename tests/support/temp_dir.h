// A fresh folder for one test, removed with everything in it when it goes out of scope.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// TempDir makes a new folder with a random name under the system's temporary folder (TMPDIR
// here, TEMP on Windows). A folder that cannot be made fails the test that asked for it.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tarnel-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // path is the folder itself, or with `rel`, a path inside it.
  const std::string& path() const { return dir_; }
  std::string path(std::string_view rel) const { return dir_ + "/" + std::string(rel); }

 private:
  std::string dir_;
};

}  // namespace testsupport
