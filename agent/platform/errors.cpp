/*
 * Builds errors that carry the native code as a typed SysError beside the text, so that isNotExist
 * can classify them by code, not by wording.
 */
#include "agent/platform/internal/errors.h"

#include <fmt/format.h>

#include "agent/platform/platform.h"

namespace platform {

using internal::meansNotExist;
using internal::systemMessage;

base::Error internal::sysError(std::string_view op, std::string_view path, uint32_t code) {
  std::string where = path.empty() ? std::string(op) : fmt::format("{} {}", op, path);
  return base::typedError(SysError{code}, fmt::format("{}: {}", where, systemMessage(code)));
}

bool isNotExist(const base::Error& err) {
  const SysError* e = base::as<SysError>(err);
  // An error that holds no SysError gives false.
  return e != nullptr && meansNotExist(e->code);
}

}  // namespace platform
