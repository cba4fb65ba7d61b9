// Device names as Windows 10's RtlIsDosDeviceName_U answers for one path element: an element
// whose stem is a reserved name is a device, extension or trailing spaces or not.
#include "agent/platform/platform.h"

#include "agent/base/path.h"

namespace platform {

bool isDosDeviceName(std::string_view element) {
  return base::isDeviceStem(base::deviceStem(element));
}

}  // namespace platform
