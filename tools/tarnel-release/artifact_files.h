// Artifact files as the release server serves them: written as they are or Zstandard-
// compressed, with the SHA-256 and size of the bytes written, which the manifest lists.
#pragma once

#include <cstdint>
#include <string>

#include "agent/base/error.h"

namespace release {

// Served is what a client checks of a served file: its SHA-256 (64 lower-case hexadecimal
// digits) and its size in bytes.
struct Served {
  std::string sha256;
  int64_t size = 0;
};

// copyServed writes the bytes of `src` into the new file `dst` (which must not exist).
base::Result<Served> copyServed(const std::string& src, const std::string& dst);

// compressServed writes `src` as one Zstandard frame, with its content size and checksum,
// into the new file `dst` (which must not exist).
base::Result<Served> compressServed(const std::string& src, const std::string& dst);

// digestFile is the SHA-256 and size of the file at `path`.
base::Result<Served> digestFile(const std::string& path);

}  // namespace release
