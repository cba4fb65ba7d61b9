// Byte streams: the Reader a copy pulls from, the Writer (byte sink) that an install's output
// goes to, and the one loop that moves bytes from one to the other.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "agent/base/error.h"

namespace base {

class Reader {
 public:
  virtual ~Reader() = default;
  // read fills up to buf.size() bytes and returns how many; 0 means the stream ended.
  virtual Result<size_t> read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // write takes all of `bytes` or fails.
  virtual Status write(std::string_view bytes) = 0;
};

// StringWriter collects what is written to it.
struct StringWriter final : Writer {
  std::string bytes;
  Status write(std::string_view b) override {
    bytes.append(b);
    return {};
  }
};

// copy moves bytes from `in` to `out` until `in` ends or `limit` bytes went across, and
// returns how many did. It reads no more than `limit` bytes from `in`.
Result<uint64_t> copy(Reader& in, Writer& out,
                      uint64_t limit = std::numeric_limits<uint64_t>::max());

}  // namespace base
