// Artifact expansion with a small ceiling, against a reference decode of the same stream, frame by
// frame with a fresh libzstd stream decoder each. The input's first two bytes are the ceiling
// (little endian), the rest the compressed file. Whatever the reference makes of the stream, the
// expansion must agree: the same output when it fits the ceiling, a mismatch error with the
// first ceiling + 1 bytes written when it does not, and a failure of another kind, having
// written no more than what the reference decoded, when the stream is bad. One bad stream may
// go either way (Outcome::badOrOver).
// The frame header reader is in the part of the API that may change between versions.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/install/expand.h"
#include "agent/install/manifest.h"
#include "fuzz/check.h"

namespace {

// The largest window a frame may ask for, as the setup allows.
constexpr uint64_t maxWindow = uint64_t{1} << 29;
// Inputs with a frame that asks for a window above this, within the largest, are skipped: both
// decoders take the whole window at once, and ASan's shadow of hundreds of megabytes made such an
// input cost tens of milliseconds. The unit tests expand windows up to the largest.
constexpr uint64_t fuzzedWindow = uint64_t{1} << 20;

// badOrOver: a frame holds a block larger than the size it declares, and that size ends at or
// past the ceiling. A fresh decoder's buffer is sized by the declaration, so the reference
// refuses the block at once; the expansion's decoder may still hold a larger buffer from an
// earlier frame, decode the block and pass the ceiling before the frame passes its size.
enum class Outcome { fits, over, bad, badOrOver, skipped };

struct Reference {
  Outcome outcome = Outcome::fits;
  std::string bytes;  // decoded, at most ceiling + 1
};

// decodeFrame appends the frame at the start of `in` to `ref`, stopping one byte past
// `ceiling` as the expansion does, and returns the frame's compressed size, or 0 for a bad
// frame. Like the expansion it decodes as it goes, so a frame that expands past the ceiling
// before it goes bad is over the ceiling, not bad; and a frame that runs on past the size it
// declared, or ends at another, is bad, which libzstd does not always tell.
size_t decodeFrame(std::string_view in, int64_t ceiling, Reference& ref) {
  ZSTD_frameHeader header;
  if (ZSTD_getFrameHeader(&header, in.data(), in.size()) != 0) return 0;
  if (header.frameType != ZSTD_skippableFrame && header.windowSize > maxWindow) return 0;
  if (header.frameType != ZSTD_skippableFrame && header.windowSize > fuzzedWindow) {
    ref.outcome = Outcome::skipped;
    return 0;
  }
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> d(ZSTD_createDStream(),
                                                               ZSTD_freeDStream);
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  size_t start = ref.bytes.size();
  bool declared = header.frameType != ZSTD_skippableFrame &&
                  header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN;
  char chunk[4096];
  for (;;) {
    size_t room = std::min(sizeof chunk, static_cast<size_t>(ceiling) + 1 - ref.bytes.size());
    ZSTD_outBuffer output{chunk, room, 0};
    size_t left = ZSTD_decompressStream(d.get(), &output, &input);
    if (ZSTD_isError(left)) {
      if (declared && ZSTD_getErrorCode(left) == ZSTD_error_dstSize_tooSmall &&
          start + header.frameContentSize >= static_cast<uint64_t>(ceiling)) {
        ref.outcome = Outcome::badOrOver;
      }
      return 0;
    }
    ref.bytes.append(chunk, output.pos);
    if (declared && ref.bytes.size() - start > header.frameContentSize) return 0;
    if (static_cast<int64_t>(ref.bytes.size()) > ceiling) return input.pos;
    if (left == 0) {
      if (declared && ref.bytes.size() - start != header.frameContentSize) return 0;
      return input.pos;
    }
    if (input.pos == input.size && output.pos < room) return 0;  // cut short
  }
}

Reference decode(std::string_view in, int64_t ceiling) {
  Reference ref;
  while (!in.empty()) {
    size_t used = decodeFrame(in, ceiling, ref);
    if (static_cast<int64_t>(ref.bytes.size()) > ceiling) {
      ref.outcome = Outcome::over;
      ref.bytes.resize(static_cast<size_t>(ceiling) + 1);
      return ref;
    }
    if (used == 0) {
      if (ref.outcome == Outcome::fits) ref.outcome = Outcome::bad;
      return ref;
    }
    in.remove_prefix(used);
  }
  return ref;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int64_t ceiling = data[0] | data[1] << 8;
  std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
  Reference ref = decode(stream, ceiling);
  if (ref.outcome == Outcome::skipped) return -1;  // kept out of the corpus

  const std::string& root = fuzz::scratchDir();
  std::string out = root + "/artifact";
  platform::removeTree(out);
  fuzz::writeFile(out + ".zst", stream);
  auto expanded = install::expandWithin(out + ".zst", 0644, ceiling);
  auto written = platform::readFile(out);
  fuzz::check(written.has_value(), "the output file is made");
  switch (ref.outcome) {
    case Outcome::fits:
      fuzz::check(expanded.has_value(), "a good stream within the ceiling expands");
      fuzz::check(*written == ref.bytes, "the expansion is the reference's");
      fuzz::check(!platform::exists(out + ".zst"), "the compressed file is removed");
      break;
    case Outcome::over:
      fuzz::check(!expanded && base::is(expanded.error(), install::errArtifactMismatch),
                  "a stream past the ceiling fails as a mismatch");
      fuzz::check(*written == ref.bytes, "the output stops one byte past the ceiling");
      break;
    case Outcome::badOrOver:
      if (!expanded && base::is(expanded.error(), install::errArtifactMismatch)) {
        fuzz::check(
            written->size() == static_cast<size_t>(ceiling) + 1 && written->starts_with(ref.bytes),
            "a stream that passes the ceiling first stops one byte past it");
        break;
      }
      [[fallthrough]];
    case Outcome::bad:
      fuzz::check(!expanded && !base::is(expanded.error(), install::errArtifactMismatch),
                  "a bad stream within the ceiling fails, not as a mismatch");
      fuzz::check(ref.bytes.starts_with(*written), "what was written was decoded");
      break;
    case Outcome::skipped:
      break;
  }
  return 0;
}
