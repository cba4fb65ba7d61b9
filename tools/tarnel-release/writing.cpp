#include "tools/tarnel-release/writing.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "agent/platform/platform.h"
#include "tools/tarnel-release/release_tree.h"

namespace release {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view stagingPrefix = ".tarnel-publish-";
// markName is the file in a staging folder that names its tree and carries its writer's lock.
constexpr std::string_view markName = ".writer";

base::Error sysFailure(std::string_view op, const std::string& path, int code) {
  return base::errorf("{} {}: {}", op, path, std::generic_category().message(code));
}

// treeRoot is OUT as one absolute path, however it was spelt, so that every writer of one tree
// takes one lock.
fs::path treeRoot(const std::string& out) {
  fs::path root = fs::absolute(out).lexically_normal();
  if (!root.has_filename()) root = root.parent_path();
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(root, ec);
  return ec ? root : canonical;
}

// deviceOf is the file system of `path`, or of the nearest folder above it that exists.
base::Result<dev_t> deviceOf(fs::path path) {
  struct stat st {};
  while (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT || !path.has_relative_path())
      return sysFailure("stat", path.string(), errno);
    path = path.parent_path();
  }
  return st.st_dev;
}

// tryLock takes the lock on `fd` without waiting: false when another holds it.
base::Result<bool> tryLock(int fd, const std::string& path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return sysFailure("lock", path, errno);
}

// holderOf is what a lock file says of its holder: " (process N)", or "" when it says nothing.
std::string holderOf(const std::string& path) {
  auto text = platform::readFile(path);
  if (!text || text->empty() || text->size() > 20) return "";
  return fmt::format(" (process {})", text->substr(0, text->find('\n')));
}

// sizeOfTree is the bytes of the files under `dir`.
uint64_t sizeOfTree(const fs::path& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  }
  return total;
}

// staleStaging reports whether `dir`, a staging folder, was left by a killed writer of the tree
// `root`: its mark names that tree and its writer's lock is free. A folder without a mark is
// still being made, or another program's; it is left alone.
bool staleStaging(const fs::path& dir, const fs::path& root) {
  std::string mark = (dir / markName).string();
  int fd = ::open(mark.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  HeldLock held(fd);
  auto free = tryLock(fd, mark);
  if (!free || !*free) return false;
  // The writer writes the mark once it holds the lock, so an empty mark is one being made.
  auto named = platform::readFile(mark);
  return named && *named == root.string();
}

}  // namespace

HeldLock::HeldLock(HeldLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

HeldLock::~HeldLock() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<HeldLock> lockTree(const std::string& out, bool wait, const Lines& say) {
  fs::path root = treeRoot(out);
  std::string path =
      (root.parent_path() / ("." + root.filename().string() + ".tarnel-lock")).string();
  if (auto st = platform::makeDirs(root.parent_path().string()); !st) return st.error();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return sysFailure("open", path, errno);
  HeldLock held(fd);
  auto free = tryLock(fd, path);
  if (!free) return free.error();
  if (!*free) {
    std::string holder = holderOf(path);
    if (!wait) {
      return base::errorf(
          "another writer{} is changing {}: run this again once it is done, or without "
          "--no-wait to wait for it",
          holder, out);
    }
    say("waiting for another writer{} to finish changing {} ({})", holder, out, path);
    std::fflush(stdout);  // seen while it waits, wherever the output goes
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return sysFailure("lock", path, errno);
    }
  }
  std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    return sysFailure("write", path, errno);
  }
  return held;
}

base::Result<std::string> stagingParent(const std::string& out, const std::string& staging) {
  fs::path root = treeRoot(out);
  fs::path parent = staging.empty() ? root.parent_path() : fs::absolute(staging);
  std::error_code ec;
  fs::path inside = fs::weakly_canonical(parent, ec).lexically_relative(root);
  if (!inside.empty() && *inside.begin() != "..") {
    return base::errorf("the staging folder {} lies inside {}, which the server serves",
                        parent.string(), root.string());
  }
  auto outDevice = deviceOf(root);
  if (!outDevice) return outDevice.error();
  auto stagingDevice = deviceOf(parent);
  if (!stagingDevice) return stagingDevice.error();
  if (*outDevice != *stagingDevice) {
    return base::errorf(
        "the staging folder {} is on another file system than {}: files are renamed from it "
        "into {}, so give --staging a folder on {}'s file system",
        parent.string(), out, out, out);
  }
  return parent.string();
}

Staging::~Staging() {
  if (!path_.empty()) platform::removeTree(path_);
}

base::Result<Staging> makeStaging(const std::string& out, const std::string& parent) {
  if (auto st = platform::makeDirs(parent); !st) return st.error();
  auto dir = platform::makeUniqueDir(parent, stagingPrefix);
  if (!dir) return dir.error();
  std::string mark = platform::joinPath(*dir, markName);
  int fd = ::open(mark.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    platform::removeTree(*dir);
    return sysFailure("open", mark, errno);
  }
  Staging staging(*dir, HeldLock(fd));
  if (::flock(fd, LOCK_EX) != 0) return sysFailure("lock", mark, errno);
  std::string root = treeRoot(out).string();
  if (::write(fd, root.data(), root.size()) != static_cast<ssize_t>(root.size())) {
    return sysFailure("write", mark, errno);
  }
  return staging;
}

void removeStaleStaging(const std::string& out, const std::string& parent, const Lines& say) {
  fs::path root = treeRoot(out);
  std::vector<std::string> removed;
  uint64_t bytes = 0;
  for (const std::string& name : folderNames(parent)) {
    fs::path dir = fs::path(parent) / name;
    if (!name.starts_with(stagingPrefix) || !staleStaging(dir, root)) continue;
    bytes += sizeOfTree(dir);
    platform::removeTree(dir.string());
    removed.push_back(dir.string());
  }
  if (removed.empty()) return;
  say("removed {} that killed writers left ({}): {}",
      counted(removed.size(), "staging folder", "staging folders"), sizeText(bytes),
      fmt::join(removed, ", "));
}

}  // namespace release
