// The Windows side of the system's errors: Windows' own texts, and the calling thread's last
// error.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/base/error.h"
#include "agent/platform/internal/errors.h"

namespace platform::internal {

// formatMessage is Windows' own text for `code` in `language` (a LANGID; 0 lets Windows choose),
// as Windows gives it, or empty when Windows has none.
std::string formatMessage(uint32_t code, uint32_t language);

// lastError is the failed call `op` on `path` with the calling thread's last error.
inline base::Error lastError(std::string_view op, std::string_view path = {}) {
  return sysError(op, path, GetLastError());
}

}  // namespace platform::internal
