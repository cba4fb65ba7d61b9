/*
 * Pulls bytes through one reused buffer, stopping at the first failure on either side.
 */
#include "agent/base/io.h"

#include <algorithm>
#include <vector>

namespace base {

Result<uint64_t> copy(Reader& in, Writer& out, uint64_t limit) {
  constexpr size_t chunk = 256 * 1024;
  std::vector<char> buf(chunk);
  uint64_t done = 0;
  while (done < limit) {
    // Capping each read leaves bytes past the limit in the stream: after 256 KiB of 300, it asks
    // for 44.
    size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, limit - done));
    auto n = in.read(std::span<char>(buf.data(), want));
    if (!n) return n.error();
    if (*n == 0) break;
    if (auto st = out.write(std::string_view(buf.data(), *n)); !st) return st.error();
    done += *n;
  }
  return done;
}

}  // namespace base
