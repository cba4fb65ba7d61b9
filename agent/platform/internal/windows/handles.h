// What an open handle tells of itself: where it lies, which file it is; and files opened inside
// a directory handle, so that no path is looked up again on the way.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "agent/base/error.h"
#include "agent/platform/internal/windows/wide.h"
#include "agent/platform/platform.h"

namespace platform::internal {

// Handle closes a Windows handle when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (*this) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// finalPath is where the open `h` lies, as Windows resolves it ("\\?\C:\dir\name"), or nullopt.
std::optional<std::wstring> finalPath(HANDLE h);

// liesAt reports whether the open `h` lies at `name` in the directory whose final path is
// `dirFinal`: not so for what a link there names, where Windows opened that (Wine opens what a
// Unix link names, and reports it as no link at all).
bool liesAt(HANDLE h, std::wstring_view dirFinal, std::wstring_view name);

// openDirectory opens the directory `path` (a drive's root for "C:") to open things inside it.
base::Result<Handle> openDirectory(std::wstring path);

// openParent opens the directory that holds `path`, as openDirectory, and says which name in it
// `path` has.
base::Result<Handle> openParent(const std::string& path, std::wstring& name);

// openAt opens `name` in the directory open as `dir` (NtCreateFile with `dir` as its root) as
// CreateFileW would, with the native access, sharing, disposition (FILE_OPEN, FILE_CREATE),
// options and, for a new file, security descriptor.
base::Result<Handle> openAt(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG share,
                            ULONG disposition, ULONG options, PSECURITY_DESCRIPTOR sd = nullptr);

// isImageOf reports whether the open file `f` is the one mapped as the image at `image`.
bool isImageOf(const File& f, const void* image);

}  // namespace platform::internal
