// Copying one entry's data out of the archive, shared by extractFile and the unpacking pool:
// the local header, stored or deflated data, and the size and CRC-32 checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "agent/payload/payload.h"

struct libdeflate_decompressor;

namespace payload::internal {

// Buffers are what one thread copies entries through. They are made once per thread and serve
// every entry it copies, so that unpacking many entries takes no fresh memory for each.
class Buffers {
 public:
  // wholeLimit bounds the entries decoded in one piece: their compressed and uncompressed
  // bytes together. Larger ones stream through the fixed buffers.
  explicit Buffers(size_t wholeLimit);
  ~Buffers();
  Buffers(const Buffers&) = delete;
  Buffers& operator=(const Buffers&) = delete;

  std::span<char> input() { return input_; }
  std::span<char> output() { return output_; }
  // whole is room for `n` bytes in one piece, or null when `n` is over the limit or the memory
  // cannot be had. The room is taken on first use and kept; its pages cost nothing until used.
  char* whole(uint64_t n);
  // decompressor decodes deflate data in one piece; null when it cannot be had.
  libdeflate_decompressor* decompressor();

 private:
  struct FreeDecompressor {
    void operator()(libdeflate_decompressor* d) const;
  };
  std::vector<char> input_;
  std::vector<char> output_;
  size_t wholeLimit_;
  std::unique_ptr<char[]> whole_;
  std::unique_ptr<libdeflate_decompressor, FreeDecompressor> decompressor_;
};

// dataStart reads the local header of `e`, checks its method, and returns where its data
// begins in the program file.
base::Result<uint64_t> dataStart(const Archive& z, const ZipEntry& e);

// copyEntry writes the data of `e`, which begins at `start`, to `w`, checking it as it goes:
// more bytes than the declared size fail as a malformed archive, fewer as an unexpected end, a
// CRC-32 that differs from the central directory's (or the data descriptor's) as a checksum
// error. What reached `w` before a failure is what streaming through the fixed buffers writes,
// whichever way the entry was decoded.
base::Status copyEntry(const Archive& z, const ZipEntry& e, uint64_t start, base::Writer& w,
                       Buffers& buffers);

// extractFile writes the content of entry `e` to the file `dst`, created or emptied.
base::Status extractFile(const Archive& z, const ZipEntry& e, const std::string& dst,
                         Buffers& buffers);

}  // namespace payload::internal
