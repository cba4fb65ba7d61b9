// Decoding of a gzip-encoded response body as it is read.
#pragma once

#include <zlib.h>

#include <span>
#include <vector>

#include "agent/base/error.h"
#include "agent/base/io.h"

namespace install::internal {

// Gunzip reads a gzip stream from `source` and gives its decoded bytes. Members that follow
// one another decode as one stream, and an empty source is an empty body. Only the caller's
// buffer receives decoded bytes, so memory stays bounded whatever the stream expands to.
class Gunzip final : public base::Reader {
 public:
  explicit Gunzip(base::Reader& source);
  ~Gunzip() override;
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  base::Result<size_t> read(std::span<char> buf) override;

 private:
  base::Status fill();

  base::Reader& source_;
  z_stream z_{};
  bool ready_ = false;  // inflateInit2 succeeded
  std::vector<unsigned char> in_;
  bool sourceEnded_ = false;
  bool atMemberStart_ = true;
};

}  // namespace install::internal
