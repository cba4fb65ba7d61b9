// Files and directories on POSIX.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "agent/platform/platform.h"
#include "agent/platform/posix/syserror.h"

namespace platform {

const char separator = '/';

base::Error sysError(std::string_view op, std::string_view path, int code) {
  std::string text = std::strerror(code);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  std::string where = path.empty() ? std::string(op) : fmt::format("{} {}", op, path);
  return base::typedError(SysError{code}, fmt::format("{}: {}", where, text));
}

bool isNotExist(const base::Error& err) {
  const SysError* e = base::as<SysError>(err);
  return e != nullptr && e->code == ENOENT;
}

std::string joinPath(std::string_view dir, std::string_view rel) {
  std::string out(dir);
  if (!out.empty() && out.back() != separator) out += separator;
  out += rel;
  return out;
}

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status File::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write", path_, errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Result<size_t> File::readAt(std::span<char> buf, uint64_t offset) const {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd_, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read", path_, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

base::Result<size_t> File::read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read", path_, errno);
    return static_cast<size_t>(n);
  }
}

base::Result<uint64_t> File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return sysError("stat", path_, errno);
  return static_cast<uint64_t>(st.st_size);
}

base::Status File::close() {
  int fd = fd_;
  fd_ = -1;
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

base::Result<File> createLog(const std::string& path) {
  // O_NONBLOCK keeps a planted FIFO from blocking the open; the file is only emptied once it
  // is known to be a regular file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return sysError("open", path, errno);
  File f(fd, path);
  struct stat st;
  if (::fstat(fd, &st) != 0) return sysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return sysError("open", path, EINVAL);
  if (::ftruncate(fd, 0) != 0) return sysError("truncate", path, errno);
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    return sysError("fcntl", path, errno);
  }
  return f;
}

base::Result<std::string> readFile(const std::string& path) {
  auto f = openRead(path);
  if (!f) return f.error();
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = f->read(buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

base::Status makeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return sysError("mkdir", path, ec.value());
  return {};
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
