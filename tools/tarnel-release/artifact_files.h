// Artifact files as the release server serves them: written as they are or Zstandard-
// compressed, with the SHA-256 and size of the bytes written, which the manifest lists; and
// the digests publish compares artifacts by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/error.h"
#include "tools/tarnel-release/progress.h"
#include "tools/tarnel-release/secrets.h"

namespace release {

// defaultZstdLevel compresses a 500 MB artifact of program files and libraries in about 21 s
// with a worker per core on two cores (README, release engineering). Level 19 makes such files
// about 13 % smaller and takes about 19 times as long.
inline constexpr int defaultZstdLevel = 9;
// maxZstdLevel is the highest level without zstd's "ultra" settings; its windows stay within
// what setups accept.
inline constexpr int maxZstdLevel = 19;

// Served is what a client checks of a served file: its SHA-256 (64 lower-case hexadecimal
// digits) and its size in bytes.
struct Served {
  std::string sha256;
  int64_t size = 0;
};

// ServeJob is one file to write as it is served: `src` copied into the new file `dst` (which
// must not exist) as it is, or compressed into one Zstandard frame with its content size and
// checksum.
struct ServeJob {
  std::string src, dst;
  bool compress = false;
  uint64_t size = 0;  // of `src`
};

// serveAll does every job at `level`, on a thread per processor that takes the largest file
// left, and compresses each file with a worker per processor too: one large file and many
// small ones both keep every processor busy. It returns what each job served, in the jobs'
// order; the first failure, which names its file, stops the rest.
base::Result<std::vector<Served>> serveAll(const std::vector<ServeJob>& jobs, int level,
                                           Progress& progress);

// digestFile is the SHA-256 and size of the file at `path`.
base::Result<Served> digestFile(const std::string& path, Progress& progress);

// Scanned is an artifact to be published as read once: its digest, and the first PEM private
// key block in it, if any.
struct Scanned {
  Served digest;
  std::optional<KeyBlock> keyBlock;
};

// scanInput is digestFile of an artifact to be published, with the private key scan's finding.
base::Result<Scanned> scanInput(const std::string& path, Progress& progress);

// digestExpanded is the SHA-256 and size of what the Zstandard file `path` expands to.
base::Result<Served> digestExpanded(const std::string& path, Progress& progress);

}  // namespace release
