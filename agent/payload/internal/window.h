// Little-endian fields and bounded reads of a payload's window, shared by the archive and
// entry readers.
#pragma once

#include <cstdint>
#include <span>

#include "agent/payload/payload.h"

namespace setup::window {

inline uint16_t le16(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}

inline uint32_t le32(const char* p) {
  return static_cast<uint32_t>(le16(p)) | static_cast<uint32_t>(le16(p + 2)) << 16;
}

inline uint64_t le64(const char* p) {
  return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

// readWindow fills `buf` from offset `off` of the window that ends at `end`; bytes at or past
// the window's end (or the file's) count as missing.
inline base::Status readWindow(const platform::File& f, uint64_t end, std::span<char> buf,
                               uint64_t off) {
  if (off > end || buf.size() > end - off) return errZipTruncated;
  auto got = f.readAt(buf, off);
  if (!got) return got.error();
  if (*got < buf.size()) return errZipTruncated;
  return {};
}

}  // namespace setup::window
