// What the fuzz targets share: a check that stops the run with a message, an independent
// UTF-8 validity test, and a scratch directory of the process's own.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/platform/platform.h"

namespace fuzz {

// check stops the run, which libFuzzer reports as a crash with its input, when a property
// does not hold.
inline void check(bool holds, std::string_view what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz: property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// validUtf8 follows RFC 3629's table of well-formed sequences, written apart from the
// product's decoder so that the two check each other.
inline bool validUtf8(std::string_view s) {
  auto u = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto in = [](unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = u(i);
    size_t n = c < 0x80            ? 1
               : in(c, 0xC2, 0xDF) ? 2
               : in(c, 0xE0, 0xEF) ? 3
               : in(c, 0xF0, 0xF4) ? 4
                                   : 0;
    if (n == 0 || i + n > s.size()) return false;
    unsigned lo = 0x80, hi = 0xBF;  // the second byte's range
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    if (n > 1 && !in(u(i + 1), lo, hi)) return false;
    for (size_t k = 2; k < n; k++) {
      if (!in(u(i + k), 0x80, 0xBF)) return false;
    }
    i += n;
  }
  return true;
}

// scratchDir is a directory of this process's own under the temporary directory, removed when
// the process exits normally.
inline const std::string& scratchDir() {
  static const platform::ScratchDir dir = [] {
    auto made = platform::makeUniqueDir(platform::tempDir(), "tarnel-fuzz-");
    check(made.has_value(), "a scratch directory can be made");
    return platform::ScratchDir(*made);
  }();
  return dir.path();
}

// writeFile makes `path` hold `bytes`.
inline void writeFile(const std::string& path, std::string_view bytes) {
  auto f = platform::createFile(path, 0644, platform::Create::truncate);
  check(f.has_value() && f->write(bytes) && f->close(), "a scratch file can be written");
}

}  // namespace fuzz
