// A writer that keeps what is written to it, for tests that read a program's output back.
#pragma once

#include <string>
#include <string_view>

#include "agent/base/io.h"

namespace testsupport {

// StringSink keeps every byte written to it in `got`.
struct StringSink final : base::Writer {
  std::string got;
  base::Status write(std::string_view bytes) override;
};

}  // namespace testsupport
