// The carried payload: the ZIP archive appended to the setup's own program file, found
// below its limit, where the certificate table begins, and unpacked safely.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/context.h"
#include "agent/base/error.h"
#include "agent/base/io.h"
#include "agent/platform/platform.h"

namespace payload {

// The ZIP reader's failures: the causes that "this program carries no install (...)" and
// "unpacking NAME: ..." keep.
inline constexpr base::Sentinel errZipFormat{"zip: not a valid zip file"};
inline constexpr base::Sentinel errZipAlgorithm{"zip: unsupported compression algorithm"};
inline constexpr base::Sentinel errZipChecksum{"zip: checksum error"};
inline constexpr base::Sentinel errZipTruncated{"zip: unexpected end of data"};
// errUnpackStopped is extract's failure when its context was cancelled.
inline constexpr base::Sentinel errUnpackStopped{"zip: unpacking was stopped"};

// ZipEntry is what the setup uses of one central directory header.
struct ZipEntry {
  std::string name;     // as stored, "/" separators
  uint8_t creator = 0;  // upper byte of version-made-by
  uint32_t externalAttrs = 0;
  uint16_t method = 0;
  uint16_t flags = 0;
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t size = 0;
  uint64_t localHeader = 0;  // offset from the archive's base
};

// Archive is an opened payload; it reads the program file on demand and is valid while the
// caller keeps that file open.
struct Archive {
  const platform::File* file = nullptr;
  uint64_t limit = 0;  // nothing at or after this file offset is read
  int64_t base = 0;    // file offset of the archive's first byte
  std::vector<ZipEntry> entries;
};

// carried opens the archive carried in the program file `f` of `size` bytes.
base::Result<Archive> carried(const platform::File& f, uint64_t size);

// unpackWorkers is how many threads `extract` copies entries with unless told otherwise: one
// per processor, at most 4.
unsigned unpackWorkers();

// extract unpacks every entry of `z` under the existing directory `dir`. Entries are checked,
// their directories made and their files created in central directory order on the calling
// thread, and their data decoded and written by `workers` threads (with one, on the calling
// thread itself). Whatever their number, the outcome is that of unpacking the entries one after
// another: the same files and contents, a later duplicate winning, and on failure the first
// failing entry's error, with nothing left of the entries after it. A cancelled `ctx` stops it
// before the next entry, as a failure of that entry.
base::Status extract(const Archive& z, const std::string& dir, unsigned workers = unpackWorkers(),
                     const base::Context& ctx = base::background());

// copyEntry writes the content of entry `e` to `w`, checked as `extract` checks it.
base::Status copyEntry(const Archive& z, const ZipEntry& e, base::Writer& w);

// isLocalName is the locality test for an entry name whose "/" were turned into "\".
bool isLocalName(std::string_view name);

// isDirectoryEntry reports whether `e` stands for a directory: a stored name ending in "/",
// or the directory bit of its external attributes as its creator system writes them.
bool isDirectoryEntry(const ZipEntry& e);

// archiveLimit reads the program file's headers and returns where the payload must end:
// the certificate table's file offset in a signed PE32+ image, else `size`. A file that does
// not begin with "MZ" is not a PE image (this platform's native programs are not) and has no
// certificate table.
base::Result<uint64_t> archiveLimit(const platform::File& f, uint64_t size);

// openZip opens the ZIP archive that ends inside the first `limit` bytes of `f`.
base::Result<Archive> openZip(const platform::File& f, uint64_t limit);

}  // namespace payload
