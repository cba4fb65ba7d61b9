// sysError: a failed system call as an error value, "op path: message" with errno attached.
#pragma once

#include <string_view>

#include "agent/base/error.h"

namespace platform {

base::Error sysError(std::string_view op, std::string_view path, int code);

}  // namespace platform
