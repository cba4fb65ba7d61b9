// Expansion of Zstandard-compressed artifacts: libzstd's stream decoder between two files,
// through fixed-size buffers, with the output written on a thread of its own.
#include "agent/install/expand.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "agent/base/little_endian.h"
#include "agent/base/path.h"
#include "agent/install/internal/handoff.h"
#include "agent/install/manifest.h"
#include "agent/platform/platform.h"

namespace install {

using internal::Handoff;

namespace {

// A frame may ask for a window of at most 2^29 bytes (512 MiB).
constexpr int maxWindowLog = 29;

struct FreeDecoder {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using Decoder = std::unique_ptr<ZSTD_DCtx, FreeDecoder>;

base::Error zstdError(size_t code) {
  return base::errorf("{}", ZSTD_getErrorName(code));
}

// expandedPath is `src` without its final ".zst"; any other name is kept, so that creating
// the output fails on the compressed file itself.
std::string expandedPath(const std::string& src) {
  constexpr std::string_view suffix = ".zst";
  if (!src.ends_with(suffix)) return src;
  return src.substr(0, src.size() - suffix.size());
}

// newDecoder makes a stream decoder that refuses windows above 512 MiB. It loads no
// dictionary, so a frame naming one fails with "Dictionary mismatch"; it verifies content
// checksums and holds every frame to its declared content size.
base::Result<Decoder> newDecoder() {
  Decoder d(ZSTD_createDCtx());
  if (!d) return base::errorf("{}", "cannot allocate a decoder");
  size_t rc = ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, maxWindowLog);
  if (ZSTD_isError(rc)) return zstdError(rc);
  return d;
}

// Source is the decoded content of a compressed file, read through a fixed buffer.
struct Source {
  ZSTD_DCtx* decoder;
  platform::File& in;
  std::vector<char> buf = std::vector<char>(ZSTD_DStreamInSize());
  ZSTD_inBuffer input{buf.data(), 0, 0};
  size_t wantsMore = 0;  // the last call's hint: non-zero inside a frame
  bool atFrameStart = true;
  // The content size that the frame being decoded declares, if it declares one, and the bytes
  // decoded from it so far.
  uint64_t declared = ZSTD_CONTENTSIZE_UNKNOWN;
  uint64_t decoded = 0;

  // fill decodes into `out` until it is full or the input ends, and returns the bytes
  // decoded. libzstd takes input that ends inside a frame quietly; its last call then still
  // asks for more, which is how a truncated stream shows.
  base::Result<size_t> fill(std::span<char> out) {
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    while (output.pos < output.size) {
      if (atFrameStart) {
        if (auto checked = checkFrame(); !checked) return checked.error();
      }
      if (input.pos == input.size) {
        auto got = in.read(buf);
        if (!got) return got.error();
        if (*got == 0 && wantsMore != 0) return base::errorf("{}", "truncated frame");
        if (*got == 0) break;
        input = {buf.data(), *got, 0};
      }
      size_t before = output.pos;
      wantsMore = ZSTD_decompressStream(decoder, &output, &input);
      if (ZSTD_isError(wantsMore)) return zstdError(wantsMore);
      decoded += output.pos - before;
      atFrameStart = wantsMore == 0;  // a finished frame leaves the input at the next one
      if (auto held = checkContentSize(); !held) return held.error();
    }
    return output.pos;
  }

  // checkContentSize holds the frame to the content size it declared: never more, and exactly
  // that once it has ended. libzstd checks this only at the end of a frame, and not at all for
  // a frame that it decodes piece by piece and that ends in an empty block; so a frame could
  // run on past what it declared, or stop short of it, and whether it was refused, and as what,
  // depended on how it fell against the output buffer.
  base::Status checkContentSize() const {
    if (declared == ZSTD_CONTENTSIZE_UNKNOWN) return {};
    if (decoded > declared || (atFrameStart && decoded != declared)) {
      return base::errorf("{}", ZSTD_getErrorString(ZSTD_error_corruption_detected));
    }
    return {};
  }

  // checkFrame looks at a frame's first bytes before libzstd does. It refuses the
  // pre-standard formats that libzstd also decodes, and a frame whose window descriptor asks
  // for more than the largest window: libzstd applies that limit only to frames it decodes
  // piece by piece, and takes a frame that fits the input at hand and the output room in one
  // pass without it. A single-segment frame needs no check here: its window is its content,
  // and one pass takes it only when that fits the room of one chunk. It also notes the content
  // size that the frame declares.
  base::Status checkFrame() {
    constexpr size_t headerStart = 6;  // magic number, descriptor, window descriptor
    // That, a dictionary identifier of up to 4 bytes and a content size of up to 8.
    constexpr size_t headerMax = headerStart + 4 + 8;
    if (auto ahead = readAhead(headerMax); !ahead) return ahead;
    atFrameStart = false;
    std::span<const unsigned char> header(static_cast<const unsigned char*>(input.src) + input.pos,
                                          input.size - input.pos);
    // A header that does not parse is libzstd's to report; a skippable frame declares 0.
    declared = ZSTD_getFrameContentSize(header.data(), header.size());
    if (declared == ZSTD_CONTENTSIZE_ERROR) declared = ZSTD_CONTENTSIZE_UNKNOWN;
    decoded = 0;
    if (header.size() < 4) return {};  // libzstd reports the truncation
    uint32_t magic = base::le32(header.data());
    if ((magic & 0xFFFFFFF0) == 0x184D2A50) return {};  // a skippable frame
    if (magic != 0xFD2FB528)
      return base::errorf("{}", ZSTD_getErrorString(ZSTD_error_prefix_unknown));
    if (header.size() < headerStart || (header[4] & 0x20) != 0) return {};
    uint64_t unit = uint64_t{1} << (10 + (header[5] >> 3));
    uint64_t window = unit + unit / 8 * (header[5] & 7);
    if (window <= uint64_t{1} << maxWindowLog) return {};
    return base::errorf("{}", ZSTD_getErrorString(ZSTD_error_frameParameter_windowTooLarge));
  }

  // readAhead makes `want` unread bytes available in the buffer, fewer only at the end of
  // the input.
  base::Status readAhead(size_t want) {
    size_t have = input.size - input.pos;
    if (have >= want) return {};
    std::memmove(buf.data(), buf.data() + input.pos, have);
    input = {buf.data(), have, 0};
    while (input.size < want) {
      auto got = in.read(std::span(buf).subspan(input.size));
      if (!got) return got.error();
      if (*got == 0) break;
      input.size += *got;
    }
    return {};
  }
};

// Decoded bytes go to the output through this many buffers of this size: the writer thread
// writes one while the calling thread decodes into another.
constexpr size_t writeBuffers = 2;
constexpr size_t writeBufferSize = 1 << 20;

// copyDecoded decodes `in` into `out` until the input ends or `limit` bytes are written, and
// returns the number written. Nothing past the limit is decoded. A writer thread writes each
// buffer while the next one is decoded; a failure is the one that writing the buffers one after
// another would meet first, with the same bytes written before it.
base::Result<int64_t> copyDecoded(ZSTD_DCtx* decoder, platform::File& in, platform::File& out,
                                  int64_t limit) {
  Source source{decoder, in};
  Handoff writer(writeBuffers, writeBufferSize,
                 [&out](std::string_view bytes) { return out.write(bytes); });
  int64_t n = 0;
  while (n < limit) {
    auto buf = writer.next();
    if (!buf) return buf.error();
    auto room =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf->size()), limit - n));
    auto got = source.fill(buf->first(room));
    if (!got) {
      // Writes of what was decoded before come first.
      if (auto wrote = writer.finish(); !wrote) return wrote.error();
      return got.error();
    }
    writer.pass(*got);
    n += static_cast<int64_t>(*got);
    if (*got < room) break;  // the input has ended
  }
  if (auto wrote = writer.finish(); !wrote) return wrote.error();
  return n;
}

}  // namespace

base::Status expand(const std::string& src, uint32_t mode) {
  return expandWithin(src, mode, maxArtifactSize);
}

base::Status expandWithin(const std::string& src, uint32_t mode, int64_t ceiling) {
  std::string srcName = base::baseWindows(src);
  std::string dst = expandedPath(src);
  std::string dstName = base::baseWindows(dst);
  auto in = platform::openRead(src);
  if (!in) return base::errorf("install: open {}: {}", srcName, base::wrapped(in.error()));
  auto decoder = newDecoder();
  if (!decoder) {
    return base::errorf("install: zstd reader for {}: {}", srcName, base::wrapped(decoder.error()));
  }
  auto out = platform::createFile(dst, mode, platform::Create::exclusive);
  if (!out) return base::errorf("install: create {}: {}", dstName, base::wrapped(out.error()));

  auto n = copyDecoded(decoder->get(), *in, *out, ceiling + 1);
  auto closed = out->close();
  if (!n) return base::errorf("install: decompress {}: {}", srcName, base::wrapped(n.error()));
  if (!closed) return base::errorf("install: close {}: {}", dstName, base::wrapped(closed.error()));
  if (*n > ceiling) {
    return base::errorf("{}: {} expands past the {}-byte ceiling",
                        base::wrapped(errArtifactMismatch), srcName, ceiling);
  }

  // Both are closed before the removal, as Windows will not delete an open file.
  decoder->reset();
  base::ignore(in->close());
  auto removed = platform::removeFile(src);
  if (!removed) {
    return base::errorf("install: remove {}: {}", srcName, base::wrapped(removed.error()));
  }
  return {};
}

}  // namespace install
