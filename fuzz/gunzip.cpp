// The gzip layer of a response body, against a reference decode of the same bytes, member by
// member in one pass each. The input's first byte sets how many bytes the body arrives in at a
// time (0xff: all at once), the second how large the reader's buffer is, and the rest is the
// body. Whatever sizes
// the network and the reader use, the decoder must give what the reference decodes when the
// body is good, and fail, having given no more than the reference decoded, when it is not.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/install/internal/gunzip.h"
#include "fuzz/check.h"

namespace {

// Bodies that decode to more than this are skipped: they only cost time.
constexpr size_t maxDecoded = 4 << 20;

enum class Outcome { good, bad, skipped };

struct Reference {
  Outcome outcome = Outcome::good;
  std::string bytes;
};

// decodeMember appends the gzip member at the start of `in` to `ref` and returns its size, or
// nothing when it is not a whole, good member.
std::optional<size_t> decodeMember(std::string_view in, Reference& ref) {
  z_stream z{};
  if (inflateInit2(&z, 16 + 15) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK && ref.bytes.size() <= maxDecoded) {
    char chunk[16384];
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    ref.bytes.append(chunk, sizeof chunk - z.avail_out);
  }
  size_t used = in.size() - z.avail_in;
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return used;
}

Reference decode(std::string_view in) {
  Reference ref;
  while (!in.empty()) {
    auto used = decodeMember(in, ref);
    if (ref.bytes.size() > maxDecoded) {
      ref.outcome = Outcome::skipped;
      return ref;
    }
    if (!used) {
      ref.outcome = Outcome::bad;
      return ref;
    }
    in.remove_prefix(*used);
  }
  return ref;
}

// Pieces gives its bytes at most `piece` at a time, as a body arrives from the network.
struct Pieces final : base::Reader {
  Pieces(std::string_view b, size_t p) : bytes(b), piece(p) {}
  base::Result<size_t> read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), piece, bytes.size()});
    std::copy_n(bytes.data(), n, buf.data());
    bytes.remove_prefix(n);
    return n;
  }
  std::string_view bytes;
  size_t piece;
};

struct Decoded {
  bool ok = false;
  std::string bytes;
};

Decoded gunzip(std::string_view body, size_t piece, size_t bufferSize) {
  Pieces source(body, piece);
  install::internal::Gunzip g(source);
  std::vector<char> buf(bufferSize);
  Decoded d;
  for (;;) {
    auto n = g.read(buf);
    if (!n) return d;
    fuzz::check(*n <= buf.size(), "a read fills no more than the buffer");
    if (*n == 0) {
      d.ok = true;
      return d;
    }
    d.bytes.append(buf.data(), *n);
    fuzz::check(d.bytes.size() <= maxDecoded, "no more is decoded than the reference allows");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t piece = data[0] == 0xff ? size : size_t{data[0]} + 1;
  size_t bufferSize = size_t{data[1]} * 257 + 1;
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  Reference ref = decode(body);
  if (ref.outcome == Outcome::skipped) return -1;  // kept out of the corpus

  Decoded d = gunzip(body, piece, bufferSize);
  if (ref.outcome == Outcome::good) {
    fuzz::check(d.ok, "a good body decodes");
    fuzz::check(d.bytes == ref.bytes, "the decoding is the reference's");
  } else {
    fuzz::check(!d.ok, "a bad body fails");
    fuzz::check(ref.bytes.starts_with(d.bytes), "what was given was decoded");
  }
  return 0;
}
