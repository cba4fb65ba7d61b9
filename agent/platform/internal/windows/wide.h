// UTF-8 inside, UTF-16 at every Windows call: the conversions.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "agent/base/utf8.h"

namespace platform::internal {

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

}  // namespace platform::internal
