// Copying one entry out of the archive: the local header, stored or deflated data, and the
// size and CRC-32 checks. Deflated entries that fit a bounded buffer are decoded in one piece
// by libdeflate, about two and a half times as fast as zlib's streaming inflate on program
// files; the rest stream through zlib, and so does any entry that the one-piece decoder
// refuses, so that a damaged entry fails as streaming finds it.
#include "agent/payload/internal/entry.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>

#include "agent/base/little_endian.h"
#include "agent/payload/internal/bounded_read.h"
#include "agent/payload/zip_format.h"

namespace payload::internal {

namespace {

using base::le16;
using base::le32;

using namespace zip;

constexpr size_t streamBuffer = 256 * 1024;

// crc32Of continues `crc` over `n` bytes; libdeflate's is about three times zlib's speed.
uint32_t crc32Of(uint32_t crc, const char* p, size_t n) {
  return libdeflate_crc32(crc, p, n);
}

// Sink takes an entry's decompressed bytes in order, refusing more than the entry declares.
struct Sink {
  base::Writer& out;
  uint64_t limit;
  uint64_t written = 0;
  uint32_t crc = 0;

  base::Status put(const char* p, size_t n) {
    if (n > limit - written) return errZipFormat;
    if (n == 0) return {};
    written += n;
    crc = crc32Of(crc, p, n);
    return out.write(std::string_view(p, n));
  }
};

// Source reads an entry's compressed bytes in order, no further than the archive's limit.
struct Source {
  const Archive& z;
  uint64_t pos;
  uint64_t left;

  // next fills as much of `buf` as the entry has left; data cut off by the limit fails.
  base::Result<size_t> next(std::span<char> buf) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), left));
    if (auto st = readBelow(*z.file, z.limit, buf.first(n), pos); !st) return st.error();
    pos += n;
    left -= n;
    return n;
  }
};

base::Status copyStored(Source& in, Sink& out, std::span<char> buf) {
  while (in.left > 0) {
    auto n = in.next(buf);
    if (!n) return n.error();
    if (auto st = out.put(buf.data(), *n); !st) return st;
  }
  return {};
}

// Inflater owns a raw inflate stream.
struct Inflater {
  z_stream zs{};
  bool ready = false;
  Inflater() { ready = inflateInit2(&zs, -MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ready) inflateEnd(&zs);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

base::Status copyDeflated(Source& in, Sink& out, Buffers& buf) {
  Inflater inf;
  if (!inf.ready) return base::errorf("zip: starting inflate failed");
  z_stream& zs = inf.zs;
  std::span<char> input = buf.input();
  std::span<char> output = buf.output();
  for (;;) {
    if (zs.avail_in == 0 && in.left > 0) {
      auto n = in.next(input);
      if (!n) return n.error();
      zs.next_in = reinterpret_cast<Bytef*>(input.data());
      zs.avail_in = static_cast<uInt>(*n);
    }
    zs.next_out = reinterpret_cast<Bytef*>(output.data());
    zs.avail_out = static_cast<uInt>(output.size());
    int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      // Says which damage zlib found; the cause still tells callers it is a format error.
      return base::refine(errZipFormat, fmt::format("zip: corrupt deflate data ({})",
                                                    zs.msg ? zs.msg : zError(rc)));
    }
    if (auto st = out.put(output.data(), output.size() - zs.avail_out); !st) return st;
    if (rc == Z_STREAM_END) return {};
    // No progress without more input, and none is left.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && in.left == 0) return errZipTruncated;
  }
}

// descriptorCrc reads the CRC-32 of the data descriptor at `pos`, whose signature is optional.
base::Result<uint32_t> descriptorCrc(const Archive& z, uint64_t pos) {
  char b[4];
  if (auto st = readBelow(*z.file, z.limit, b, pos); !st) return st.error();
  if (le32(b) != descriptorSignature) return le32(b);
  if (auto st = readBelow(*z.file, z.limit, b, pos + 4); !st) return st.error();
  return le32(b);
}

// checkCrc compares the data's CRC-32 with the central directory's, or when that is zero
// with the data descriptor's; with neither there is nothing to compare.
base::Status checkCrc(const Archive& z, const ZipEntry& e, uint64_t descriptorPos, uint32_t crc) {
  uint32_t want = e.crc32;
  if (want == 0) {
    if ((e.flags & flagDescriptor) == 0) return {};
    auto d = descriptorCrc(z, descriptorPos);
    if (!d) return d.error();
    want = *d;
  }
  if (crc != want) return errZipChecksum;
  return {};
}

// inOnePiece decodes a deflated entry whose bytes fit the whole buffer at once, and reports
// whether it did. It writes nothing unless the data decoded to exactly the declared size, so
// an entry that it gives up on can be streamed from its start as if it had not been tried.
base::Result<bool> inOnePiece(const Archive& z, const ZipEntry& e, uint64_t start, base::Writer& w,
                              Buffers& buf) {
  if (e.method != methodDeflated || e.compressedSize > std::numeric_limits<uint64_t>::max() / 2 ||
      e.size > std::numeric_limits<uint64_t>::max() / 2) {
    return false;
  }
  char* in = buf.whole(e.compressedSize + e.size);
  libdeflate_decompressor* d = buf.decompressor();
  if (in == nullptr || d == nullptr) return false;
  auto compressed = static_cast<size_t>(e.compressedSize);
  auto size = static_cast<size_t>(e.size);
  char* out = in + compressed;
  if (!readBelow(*z.file, z.limit, {in, compressed}, start)) return false;
  size_t got = 0;
  if (libdeflate_deflate_decompress(d, in, compressed, out, size, &got) != LIBDEFLATE_SUCCESS ||
      got != size) {
    return false;
  }
  if (size > 0) {
    if (auto st = w.write(std::string_view(out, size)); !st) return st.error();
  }
  if (auto st = checkCrc(z, e, start + e.compressedSize, crc32Of(0, out, size)); !st) {
    return st.error();
  }
  return true;
}

}  // namespace

Buffers::Buffers(size_t wholeLimit)
    : input_(streamBuffer), output_(streamBuffer), wholeLimit_(wholeLimit) {}

Buffers::~Buffers() = default;

void Buffers::FreeDecompressor::operator()(libdeflate_decompressor* d) const {
  libdeflate_free_decompressor(d);
}

char* Buffers::whole(uint64_t n) {
  if (n > wholeLimit_) return nullptr;
  // Left uninitialised: pages that no entry has needed yet stay untouched.
  if (!whole_) whole_.reset(new (std::nothrow) char[std::max<size_t>(wholeLimit_, 1)]);
  return whole_.get();
}

libdeflate_decompressor* Buffers::decompressor() {
  if (!decompressor_) decompressor_.reset(libdeflate_alloc_decompressor());
  return decompressor_.get();
}

base::Result<uint64_t> dataStart(const Archive& z, const ZipEntry& e) {
  constexpr uint64_t maxOffset = std::numeric_limits<int64_t>::max();
  if (e.localHeader > maxOffset || (z.base < 0 && e.localHeader < -static_cast<uint64_t>(z.base))) {
    return errZipFormat;
  }
  uint64_t pos = e.localHeader + static_cast<uint64_t>(z.base);
  char h[localLen];
  if (auto st = readBelow(*z.file, z.limit, h, pos); !st) return st.error();
  if (le32(h) != localSignature) return errZipFormat;
  if (e.method != methodStored && e.method != methodDeflated) return errZipAlgorithm;
  return pos + localLen + le16(h + localNameLen) + le16(h + localExtraLen);
}

base::Status copyEntry(const Archive& z, const ZipEntry& e, uint64_t start, base::Writer& w,
                       Buffers& buf) {
  auto whole = inOnePiece(z, e, start, w, buf);
  if (!whole) return whole.error();
  if (*whole) return {};
  Source in{z, start, e.compressedSize};
  Sink out{w, e.size};
  auto copied =
      e.method == methodStored ? copyStored(in, out, buf.output()) : copyDeflated(in, out, buf);
  if (!copied) return copied;
  if (out.written != e.size) return errZipTruncated;
  return checkCrc(z, e, start + e.compressedSize, out.crc);
}

base::Status extractFile(const Archive& z, const ZipEntry& e, const std::string& dst,
                         Buffers& buffers) {
  auto start = dataStart(z, e);
  if (!start) return start.error();
  auto file = platform::createFile(dst, 0644, platform::Create::truncate);
  if (!file) return file.error();
  if (auto st = copyEntry(z, e, *start, *file, buffers); !st) return st;
  return file->close();
}

}  // namespace payload::internal

namespace payload {

base::Status copyEntry(const Archive& z, const ZipEntry& e, base::Writer& w) {
  auto start = internal::dataStart(z, e);
  if (!start) return start.error();
  // One entry now and then: streamed through the fixed buffers, never held whole.
  internal::Buffers buffers(0);
  return internal::copyEntry(z, e, *start, w, buffers);
}

}  // namespace payload
