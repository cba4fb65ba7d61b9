// Bounded reads of the program file: nothing at or past the end of the range where the archive
// may lie is read, shared by the archive and entry readers.
#pragma once

#include <cstdint>
#include <span>

#include "agent/payload/payload.h"

namespace payload::internal {

// readBelow fills `buf` from offset `off` of the program file, all of it below `limit`; bytes
// at or past `limit` (or the file's end) count as missing.
inline base::Status readBelow(const platform::File& f, uint64_t limit, std::span<char> buf,
                              uint64_t off) {
  if (off > limit || buf.size() > limit - off) return errZipTruncated;
  auto got = f.readAt(buf, off);
  if (!got) return got.error();
  if (*got < buf.size()) return errZipTruncated;
  return {};
}

}  // namespace payload::internal
