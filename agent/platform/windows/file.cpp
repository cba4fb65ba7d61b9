// Files and directories on Windows.
#include "agent/platform/platform.h"

#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <random>

#include "agent/platform/internal/windows/directory.h"
#include "agent/platform/internal/windows/errors.h"
#include "agent/platform/internal/windows/handles.h"
#include "agent/platform/internal/windows/wide.h"

namespace platform {

using internal::finalPath;
using internal::lastError;
using internal::liesAt;
using internal::narrow;
using internal::openParent;
using internal::privateDirSecurity;
using internal::sysError;
using internal::wide;

namespace {

// Reads and writes go in pieces that fit a DWORD.
constexpr size_t maxChunk = size_t{1} << 30;

std::wstring parentOf(const std::wstring& path) {
  size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

bool isDirectory(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

base::Status makeDirsWide(const std::wstring& path) {
  if (path.empty() || isDirectory(path)) return {};
  std::wstring parent = parentOf(path);
  // A drive ("C:") or the root of a share names no directory to make.
  if (!parent.empty() && parent.back() != L':') {
    if (auto st = makeDirsWide(parent); !st) return st;
  }
  if (CreateDirectoryW(path.c_str(), nullptr)) return {};
  // Only a directory made meanwhile counts as made: a file in the way is the failure itself.
  DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS && isDirectory(path)) return {};
  return sysError("mkdir", narrow(path), err);
}

// checkPlainFile refuses the open `h` unless it is one ordinary file with one name: not a
// directory, a reparse point (a link planted at the path), a device, or a file with other hard
// links.
base::Status checkPlainFile(HANDLE h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return lastError("stat", path);
  const DWORD refused = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  if (GetFileType(h) != FILE_TYPE_DISK || (info.dwFileAttributes & refused) != 0 ||
      info.nNumberOfLinks != 1) {
    return sysError("open", path, ERROR_INVALID_PARAMETER);
  }
  return {};
}

}  // namespace

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = noFile;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != noFile) CloseHandle(handle_);
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = noFile;
  }
  return *this;
}

File::~File() {
  if (handle_ != noFile) CloseHandle(handle_);
}

base::Status File::write(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    auto want = static_cast<DWORD>(std::min(bytes.size(), maxChunk));
    if (!WriteFile(handle_, bytes.data(), want, &n, nullptr)) return lastError("write", path_);
    bytes.remove_prefix(n);
  }
  return {};
}

base::Result<size_t> File::read(std::span<char> buf) {
  DWORD n = 0;
  auto want = static_cast<DWORD>(std::min(buf.size(), maxChunk));
  if (!ReadFile(handle_, buf.data(), want, &n, nullptr)) {
    if (GetLastError() == ERROR_BROKEN_PIPE) return size_t{0};
    return lastError("read", path_);
  }
  return size_t{n};
}

base::Result<size_t> File::readAt(std::span<char> buf, uint64_t offset) const {
  size_t got = 0;
  while (got < buf.size()) {
    OVERLAPPED at{};
    uint64_t pos = offset + got;
    at.Offset = static_cast<DWORD>(pos);
    at.OffsetHigh = static_cast<DWORD>(pos >> 32);
    DWORD n = 0;
    auto want = static_cast<DWORD>(std::min(buf.size() - got, maxChunk));
    if (!ReadFile(handle_, buf.data() + got, want, &n, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return lastError("read", path_);
    }
    if (n == 0) break;
    got += n;
  }
  return got;
}

base::Result<uint64_t> File::size() const {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle_, &size)) return lastError("stat", path_);
  return static_cast<uint64_t>(size.QuadPart);
}

base::Status File::close() {
  HANDLE h = handle_;
  handle_ = noFile;
  if (h != noFile && !CloseHandle(h)) return lastError("close", path_);
  return {};
}

base::Result<File> openRead(const std::string& path) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open", path);
  return File(h, path);
}

base::Result<File> createFile(const std::string& path, uint32_t mode, Create how) {
  DWORD disposition = how == Create::exclusive ? CREATE_NEW : CREATE_ALWAYS;
  DWORD attrs = (mode & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, disposition, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open", path);
  return File(h, path);
}

base::Result<File> createLog(const std::string& path) {
  // The temporary directory belongs to the user, whose unelevated programs may have put a link
  // or another name of some file there: open whatever is at the name itself, or make a new file
  // (never through a link), and refuse it unless it is one plain file there, before emptying it.
  std::wstring name;
  auto dir = openParent(path, name);
  if (!dir) return dir.error();
  auto at = finalPath(dir->get());
  if (!at) return lastError("open", path);
  SECURITY_ATTRIBUTES noInherit{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  auto open = [&](DWORD disposition) {
    return CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &noInherit, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  };
  HANDLE h = open(OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) h = open(CREATE_NEW);
  if (h == INVALID_HANDLE_VALUE) return lastError("open", path);
  File f(h, path);
  if (auto st = checkPlainFile(h, path); !st) return st.error();
  // Wine opens the file that a Unix link at the name names and calls it a plain file.
  if (!liesAt(h, *at, name)) return sysError("open", path, ERROR_INVALID_PARAMETER);
  if (!SetEndOfFile(h)) return lastError("truncate", path);
  return f;
}

bool exists(const std::string& path) {
  return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

base::Status makeDirs(const std::string& path) {
  std::wstring p = wide(path);
  while (p.size() > 3 && (p.back() == L'\\' || p.back() == L'/')) p.pop_back();
  return makeDirsWide(p);
}

base::Result<std::string> makeUniqueDir(const std::string& parent, std::string_view prefix) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(privateDirSecurity, SDDL_REVISION_1,
                                                            &sd, nullptr)) {
    return lastError("mkdir", parent);
  }
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
  std::random_device random;
  base::Result<std::string> made =
      sysError("mkdir", joinPath(parent, prefix), ERROR_ALREADY_EXISTS);
  for (int attempt = 0; attempt < 10000; attempt++) {
    std::string path = joinPath(parent, fmt::format("{}{}", prefix, random()));
    if (CreateDirectoryW(wide(path).c_str(), &sa)) {
      made = path;
      break;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      made = lastError("mkdir", path);
      break;
    }
  }
  LocalFree(sd);
  return made;
}

base::Status removeFile(const std::string& path) {
  std::wstring p = wide(path);
  DWORD attrs = GetFileAttributesW(p.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY)) {
    SetFileAttributesW(p.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY});
  }
  if (!DeleteFileW(p.c_str())) return lastError("remove", path);
  return {};
}

base::Status renameReplace(const std::string& from, const std::string& to) {
  if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return lastError("rename", from);
  }
  return {};
}

}  // namespace platform
