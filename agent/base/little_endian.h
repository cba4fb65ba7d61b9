// Little-endian integers in byte buffers, whatever the host's own order: the ZIP and PE formats,
// zstd's frame header and the task dialog's records all store them this way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace base {

// loadLittleEndian reads the `bytes`-byte integer that starts at `p`.
inline uint64_t loadLittleEndian(const void* p, size_t bytes) {
  auto b = static_cast<const unsigned char*>(p);
  uint64_t v = 0;
  for (size_t i = bytes; i-- > 0;) v = v << 8 | b[i];
  return v;
}

inline uint16_t le16(const void* p) {
  return static_cast<uint16_t>(loadLittleEndian(p, 2));
}
inline uint32_t le32(const void* p) {
  return static_cast<uint32_t>(loadLittleEndian(p, 4));
}
inline uint64_t le64(const void* p) {
  return loadLittleEndian(p, 8);
}

// storeLittleEndian writes the low `bytes` bytes of `v` at `p`.
inline void storeLittleEndian(void* p, uint64_t v, size_t bytes) {
  auto b = static_cast<unsigned char*>(p);
  for (size_t i = 0; i < bytes; i++) b[i] = static_cast<unsigned char>(v >> (8 * i));
}

// appendLittleEndian appends the low `bytes` bytes of `v` to `out`.
inline void appendLittleEndian(std::string& out, uint64_t v, size_t bytes) {
  for (size_t i = 0; i < bytes; i++) out += static_cast<char>(v >> (8 * i));
}

}  // namespace base
