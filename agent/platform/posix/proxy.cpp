// POSIX systems keep no proxy settings of their own that the setup reads: the environment's
// proxy variables, which libcurl reads itself, are all there is.
#include "agent/platform/proxy.h"

namespace platform {

std::optional<SystemProxy> systemProxy(const std::string& /*url*/) {
  return std::nullopt;
}

}  // namespace platform
