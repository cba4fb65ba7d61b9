// Expansion of Zstandard-compressed artifacts.
#pragma once

#include <cstdint>
#include <string>

#include "agent/base/error.h"

namespace install {

// maxArtifactSize bounds declared artifact sizes and expanded output alike (8 GiB).
inline constexpr int64_t maxArtifactSize = int64_t{8} << 30;

// expand turns `src` (a file whose name ends in ".zst") into the file without that suffix,
// created new with `mode`, and removes `src` on success. The output may hold at most
// maxArtifactSize bytes; a longer stream stops one byte past that and fails with
// errArtifactMismatch. Nothing written is removed on failure.
base::Status expand(const std::string& src, uint32_t mode);

// expandWithin is expand with `ceiling` in place of maxArtifactSize.
base::Status expandWithin(const std::string& src, uint32_t mode, int64_t ceiling);

}  // namespace install
