#include "agent/install/internal/gunzip.h"

#include <limits>

namespace install::internal {

namespace {

constexpr size_t inputSize = 64 * 1024;
// windowBits for a gzip wrapper around a deflate stream with the largest window.
constexpr int gzipWindowBits = 16 + 15;

}  // namespace

Gunzip::Gunzip(base::Reader& source) : source_(source), in_(inputSize) {
  ready_ = inflateInit2(&z_, gzipWindowBits) == Z_OK;
}

Gunzip::~Gunzip() {
  if (ready_) inflateEnd(&z_);
}

// fill reads more of the source when every byte read so far went to the decoder.
base::Status Gunzip::fill() {
  if (z_.avail_in != 0 || sourceEnded_) return {};
  auto n = source_.read({reinterpret_cast<char*>(in_.data()), in_.size()});
  if (!n) return n.error();
  sourceEnded_ = *n == 0;
  z_.next_in = in_.data();
  z_.avail_in = static_cast<uInt>(*n);
  return {};
}

base::Result<size_t> Gunzip::read(std::span<char> buf) {
  if (!ready_) return base::errorf("gzip: cannot set up the decoder");
  for (;;) {
    if (auto st = fill(); !st) return st.error();
    if (atMemberStart_) {
      if (z_.avail_in == 0) return size_t{0};  // the source ended between members
      inflateReset(&z_);
      atMemberStart_ = false;
    }
    if (z_.avail_in == 0) return base::errorf("gzip: unexpected EOF");
    size_t room = std::min<size_t>(buf.size(), std::numeric_limits<uInt>::max());
    z_.next_out = reinterpret_cast<Bytef*>(buf.data());
    z_.avail_out = static_cast<uInt>(room);
    int rc = inflate(&z_, Z_NO_FLUSH);
    size_t produced = room - z_.avail_out;
    if (rc == Z_STREAM_END) {
      atMemberStart_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return base::errorf("gzip: {}", z_.msg != nullptr ? z_.msg : "invalid data");
    }
    if (produced > 0) return produced;
  }
}

}  // namespace install::internal
