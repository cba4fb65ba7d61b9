// Failed system calls as error values: "op path: message" with the native code attached.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/base/error.h"

namespace platform::internal {

// sysError is the error of a failed call `op` on `path` (none when empty) with native code `code`.
base::Error sysError(std::string_view op, std::string_view path, uint32_t code);

// Each platform says what its codes mean.
// systemMessage is the system's text for `code`, starting in lower case, without a full stop.
std::string systemMessage(uint32_t code);
// meansNotExist reports whether `code` says that a file or directory does not exist.
bool meansNotExist(uint32_t code);

}  // namespace platform::internal
