// Files and directories on POSIX.
#include "agent/platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>

#include "agent/base/ascii.h"
#include "agent/platform/internal/errors.h"

namespace platform {

using internal::sysError;

std::string internal::systemMessage(uint32_t code) {
  std::string text = std::strerror(static_cast<int>(code));
  if (!text.empty()) text[0] = base::asciiLower(text[0]);
  return text;
}

bool internal::meansNotExist(uint32_t code) {
  return code == ENOENT;
}

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = noFile;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = noFile;
  }
  return *this;
}

File::~File() {
  if (handle_ >= 0) ::close(handle_);
}

base::Status File::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(handle_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write", path_, errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Result<size_t> File::readAt(std::span<char> buf, uint64_t offset) const {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n =
        ::pread(handle_, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read", path_, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

base::Result<size_t> File::read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(handle_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read", path_, errno);
    return static_cast<size_t>(n);
  }
}

base::Result<uint64_t> File::size() const {
  struct stat st;
  if (::fstat(handle_, &st) != 0) return sysError("stat", path_, errno);
  return static_cast<uint64_t>(st.st_size);
}

base::Status File::close() {
  int fd = handle_;
  handle_ = noFile;
  if (fd >= 0 && ::close(fd) != 0) return sysError("close", path_, errno);
  return {};
}

base::Result<File> openRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  return File(fd, path);
}

base::Result<File> createFile(const std::string& path, uint32_t mode, Create how) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  flags |= how == Create::exclusive ? O_EXCL : O_TRUNC;
  int fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode & 07777));
  if (fd < 0) return sysError("open", path, errno);
  return File(fd, path);
}

namespace {

// openOwnLog opens what is at `path` for reuse as the log: nothing when it is a plain file of
// this user's with no other name, which is emptied; an error when it is a link or not a
// regular file. The file is opened first, so what is looked at is what would be written.
base::Result<std::optional<File>> openOwnLog(const std::string& path) {
  // O_NONBLOCK keeps a planted FIFO from blocking the open.
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  File f(fd, path);
  struct stat st;
  if (::fstat(fd, &st) != 0) return sysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return sysError("open", path, EINVAL);
  if (st.st_uid != ::geteuid() || st.st_nlink != 1) return std::optional<File>();
  if (::ftruncate(fd, 0) != 0) return sysError("truncate", path, errno);
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    return sysError("fcntl", path, errno);
  }
  return std::optional<File>(std::move(f));
}

}  // namespace

base::Result<File> createLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) return File(fd, path);
  if (errno != EEXIST) return sysError("open", path, errno);
  auto own = openOwnLog(path);
  if (!own) return own.error();
  if (*own) return std::move(**own);
  // Another user's file, or one with another name (in a shared temporary directory, someone
  // else's to read): never written, but replaced by a new file of this user's.
  if (::unlink(path.c_str()) != 0) return sysError("remove", path, errno);
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return sysError("open", path, errno);
  return File(fd, path);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

base::Status makeDirs(const std::string& path) {
  // Each missing level is made 0755 whatever the umask, as the Windows side has no umask.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string level = path.substr(0, end);
    if (::mkdir(level.c_str(), 0755) == 0) {
      if (::chmod(level.c_str(), 0755) != 0) return sysError("chmod", level, errno);
    } else if (int err = errno; err != EEXIST || !isDirectory(level)) {
      return sysError("mkdir", level, err);
    }
    if (end == std::string::npos) return {};
  }
}

base::Result<std::string> makeUniqueDir(const std::string& parent, std::string_view prefix) {
  std::random_device random;
  for (int attempt = 0; attempt < 10000; attempt++) {
    std::string path = joinPath(parent, fmt::format("{}{}", prefix, random()));
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return sysError("mkdir", path, errno);
  }
  return sysError("mkdir", joinPath(parent, prefix), EEXIST);
}

PrivateDir::PrivateDir(PrivateDir&& other) noexcept
    : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = noFile;
}

PrivateDir::~PrivateDir() {
  if (handle_ == noFile) return;
  // Only while the name still names the directory made: here anyone who may write the parent
  // may rename it.
  struct stat held, named;
  if (::fstat(handle_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
    removeTree(path_);
  }
  ::close(handle_);
}

base::Result<PrivateDir> makePrivateDir(const std::string& parent, std::string_view prefix) {
  auto made = makeUniqueDir(parent, prefix);
  if (!made) return made.error();
  int fd = ::open(made->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return sysError("open", *made, errno);
  // What was made may have been swapped for another directory before it was opened: that one
  // is neither held nor removed.
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return sysError("open", *made, EPERM);
  }
  return PrivateDir(fd, *made);
}

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

base::Status removeFile(const std::string& path) {
  // Removing needs no write bit on the file itself here; Windows clears the attribute first.
  if (::unlink(path.c_str()) != 0) return sysError("remove", path, errno);
  return {};
}

base::Status renameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return sysError("rename", from, errno);
  return {};
}

}  // namespace platform
