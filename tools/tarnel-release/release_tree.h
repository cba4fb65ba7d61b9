// The release tree that publish writes under OUT for a static HTTPS server, and that verify,
// promote and list read, laid out as the setup's fetcher reads it (install::releaseDir).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/error.h"

namespace release {

inline constexpr std::string_view zstdSuffix = ".zst";

// servedDir is OUT/CHAIN/MIDDLE/PLATFORM, where MIDDLE is a version or a target.
std::string servedDir(std::string_view out, std::string_view chain, std::string_view middle,
                      std::string_view platform);

// SignedManifest is a manifest's bytes and its detached signature, as served.
struct SignedManifest {
  std::string bytes;
  std::string sig;
};

// readSignedManifest reads the manifest and signature in `dir`, each within the limit the
// setup's fetcher sets. Nothing (and no error) when `dir` holds no manifest.
base::Result<std::optional<SignedManifest>> readSignedManifest(const std::string& dir);

// folderNames lists the names in `dir` (files, folders and links), sorted; none when `dir` is
// missing.
std::vector<std::string> folderNames(const std::string& dir);

// servedArtifacts lists the files in a version's folder that are artifacts: everything but the
// manifest, its signature and names beginning with ".".
std::vector<std::string> servedArtifacts(const std::string& dir);

// dottedNumbers reads a version of dotted decimal numbers ("1.4.10"), or nothing.
std::optional<std::vector<uint64_t>> dottedNumbers(std::string_view version);

// olderVersion reports whether `a` is older than `b` when both are dotted numbers; a missing
// number counts as 0, so 1.4 and 1.4.0 are the same.
bool olderVersion(std::string_view a, std::string_view b);

}  // namespace release
