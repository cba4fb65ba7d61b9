// The carried payload: a whole program image through the PE reader and the search for the
// archive's end record, then extraction into a fresh directory. Nothing may appear outside
// that directory: every file and directory the platform layer creates is checked where it
// lands, through wrappers of its system calls (linked with --wrap), and afterwards the run's
// whole tree is listed.
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "agent/base/path.h"
#include "agent/payload/payload.h"
#include "fuzz/check.h"

namespace {

namespace fs = std::filesystem;

// The real path of the extraction's directory while `extract` runs, else empty.
std::string watched;

// landsInside checks that `path`, about to be made or just made, names an entry of the
// watched directory's tree: its parent, links resolved, is that directory or inside it.
void landsInside(const char* path, std::string_view call) {
  if (watched.empty()) return;
  std::string p = path;
  std::string parent = p.substr(0, p.rfind('/'));
  char real[PATH_MAX];
  std::string what = std::string(call) + " " + p + " lands inside the extraction's directory";
  fuzz::check(realpath(parent.c_str(), real) != nullptr, what);
  std::string r = real;
  fuzz::check(r == watched || r.starts_with(watched + "/"), what);
  std::string name = p.substr(p.rfind('/') + 1);
  fuzz::check(name != "." && name != "..", what);
}

}  // namespace

extern "C" {

int __real_open(const char* path, int flags, ...);
int __real_mkdir(const char* path, mode_t mode);
int __real_rename(const char* from, const char* to);

int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, unsigned));
    va_end(args);
    landsInside(path, "open");
  }
  return __real_open(path, flags, mode);
}

int __wrap_mkdir(const char* path, mode_t mode) {
  int made = __real_mkdir(path, mode);
  if (made == 0) landsInside(path, "mkdir");
  return made;
}

int __wrap_rename(const char* from, const char* to) {
  landsInside(to, "rename");
  return __real_rename(from, to);
}

}  // extern "C"

namespace {

constexpr std::string_view sentinel = "not to be touched";

// checkTree lists the run's directory: only `out` and the sentinel file beside it, the
// sentinel unchanged, and no symbolic link anywhere.
void checkTree(const std::string& run, const std::string& out) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(run, ec); it != fs::end(it); it.increment(ec)) {
    fuzz::check(!ec, "the run's tree can be listed");
    std::string p = it->path().string();
    fuzz::check(!it->is_symlink(), "no symbolic link is made: " + p);
    if (p == run + "/outside") continue;
    fuzz::check(p == out || p.starts_with(out + "/"), "nothing appears outside: " + p);
  }
  auto kept = platform::readFile(run + "/outside");
  fuzz::check(kept.has_value() && *kept == sentinel, "the file beside the directory is kept");
}

// checkEntries checks a successful extraction against the archive: every directory entry is a
// directory, and every file entry a file of its declared size, a later entry of the same name
// winning.
void checkEntries(const payload::Archive& z, const std::string& out) {
  std::map<std::string, uint64_t> files;
  for (const payload::ZipEntry& e : z.entries) {
    std::string rel = e.name;
    std::replace(rel.begin(), rel.end(), '/', '\\');
    rel = base::cleanWindows(rel);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    std::string path = rel == "." ? out : out + "/" + rel;
    if (payload::isDirectoryEntry(e)) {
      files.erase(path);
      fuzz::check(fs::is_directory(path), "a directory entry is a directory: " + path);
    } else {
      files[path] = e.size;
    }
  }
  for (const auto& [path, size] : files) {
    std::error_code ec;
    fuzz::check(fs::is_regular_file(path) && fs::file_size(path, ec) == size,
                "a file entry is a file of its size: " + path);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz::scratchDir();
  std::string image = root + "/setup.exe";
  fuzz::writeFile(image, {reinterpret_cast<const char*>(data), size});
  auto f = platform::openRead(image);
  fuzz::check(f.has_value(), "the image opens");
  auto z = payload::carried(*f, size);
  if (!z) return 0;
  fuzz::check(z->limit <= size, "the limit lies inside the file");

  std::string run = root + "/run";
  std::string out = run + "/out";
  platform::removeTree(run);
  fuzz::check(platform::makeDirs(out).has_value(), "the directory is made");
  fuzz::writeFile(run + "/outside", sentinel);
  char real[PATH_MAX];
  fuzz::check(realpath(out.c_str(), real) != nullptr, "the directory resolves");
  watched = real;
  auto extracted = payload::extract(*z, out, 1);
  watched.clear();
  checkTree(run, out);
  if (extracted) checkEntries(*z, out);
  return 0;
}
