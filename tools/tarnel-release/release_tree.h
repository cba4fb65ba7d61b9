// The release tree that publish writes under OUT for a static HTTPS server, and that verify,
// promote and list read, laid out as the setup's fetcher reads it (install::releaseDir).
#pragma once

#include <compare>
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

// Version is a Semantic Versioning 2.0 version: MAJOR.MINOR.PATCH, then an optional
// pre-release ("-rc.1"); build metadata ("+b7") is read and takes no part in the order.
struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> preRelease;  // its dot-separated identifiers
};

// parseVersion reads `text` as a Semantic Versioning 2.0 version, or nothing.
std::optional<Version> parseVersion(std::string_view text);

// versionForm says how to write a version, for messages that refuse one.
inline constexpr std::string_view versionForm =
    "a Semantic Versioning version, such as \"1.4.2\" or \"1.5.0-rc.1\"";

// compareVersions orders versions by Semantic Versioning precedence: a pre-release comes before
// its release, and numeric identifiers compare as numbers, before alphanumeric ones.
std::strong_ordering compareVersions(const Version& a, const Version& b);

}  // namespace release
