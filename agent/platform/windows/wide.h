// UTF-8 inside, UTF-16 at every Windows call: the conversions, and the system's errors.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "agent/base/error.h"
#include "agent/base/utf8.h"
#include "agent/platform/internal/errors.h"

namespace platform {

// wide is `s` as a zero-terminated UTF-16 string for Windows (c_str()).
inline std::wstring wide(std::string_view s) {
  std::u16string u = base::toUtf16(s);
  return std::wstring(u.begin(), u.end());
}

// narrow is a UTF-16 text from Windows as UTF-8.
inline std::string narrow(std::wstring_view s) {
  return base::fromUtf16(
      std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size()));
}

// sized calls `get` with a growing buffer until the text fits; `get` answers like
// GetTempPathW: the length written, or the size needed when the buffer is too small, 0 on
// failure.
template <class Get>
std::optional<std::wstring> sized(Get get) {
  std::wstring buf(MAX_PATH + 1, L'\0');
  for (;;) {
    DWORD n = get(buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) return buf.substr(0, n);
    buf.resize(n + 1);
  }
}

// formatMessage is Windows' own text for `code` in `language` (a LANGID; 0 lets Windows choose),
// as Windows gives it, or empty when Windows has none.
std::string formatMessage(uint32_t code, uint32_t language);

// lastError is the failed call `op` on `path` with the calling thread's last error.
inline base::Error lastError(std::string_view op, std::string_view path = {}) {
  return sysError(op, path, GetLastError());
}

// privateDirSecurity is the unpack directory's security descriptor: owned by Administrators,
// and only SYSTEM and Administrators have access, inherited by everything inside. The elevated
// setup works with the Administrators group, which the user's unelevated programs do not hold,
// so they can neither change what the setup unpacked and runs nor the directory's security.
inline constexpr wchar_t privateDirSecurity[] = L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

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

}  // namespace platform
