// File helpers that every platform shares.
#include "agent/platform/platform.h"

namespace platform {

std::string joinPath(std::string_view dir, std::string_view rel) {
  std::string out(dir);
  // An empty `dir` gets no separator, which would turn a relative `rel` into a rooted path.
  if (!out.empty() && out.back() != separator) out += separator;
  out += rel;
  return out;
}

base::Result<std::string> readFile(const std::string& path) {
  auto f = openRead(path);
  if (!f) return f.error();
  base::StringWriter out;
  if (auto copied = base::copy(*f, out); !copied) return copied.error();
  // Without the move, returning a member would copy the whole content.
  return std::move(out.bytes);
}

}  // namespace platform
