// Writer: the byte sink that an install's output goes to.
#pragma once

#include <string_view>

#include "agent/base/error.h"

namespace platform {
class File;
}

namespace base {

class Writer {
 public:
  virtual ~Writer() = default;
  // write takes all of `bytes` or fails.
  virtual Status write(std::string_view bytes) = 0;
  // file is the open file behind this sink when it is one, so that a child process can
  // write into it directly; null for any other sink.
  virtual platform::File* file() { return nullptr; }
};

}  // namespace base
