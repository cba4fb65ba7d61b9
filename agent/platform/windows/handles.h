// What an open handle tells of itself.
#pragma once

#include <windows.h>

#include "agent/platform/platform.h"

namespace platform {

// isImageOf reports whether the open file `f` is the one mapped as the image at `image`.
bool isImageOf(const File& f, const void* image);

}  // namespace platform
