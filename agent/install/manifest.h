// The release manifest: its records, the release-name rule, the package's error values, and
// checkManifest, which turns fetched manifest and signature bytes into a trusted Manifest.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/error.h"
#include "agent/selfupdate/keyring.h"

namespace install {

inline constexpr base::Sentinel errNoKeyring{
    "install: no release keyring \u2014 every artifact refused"};
inline constexpr base::Sentinel errManifest{"install: manifest malformed or empty"};
inline constexpr base::Sentinel errWrongChain{
    "install: manifest is for a different chain or platform"};
inline constexpr base::Sentinel errArtifactMismatch{
    "install: artifact does not match the signed manifest"};

// requireKeys is the one test that a keyring is there and holds keys, made before anything is
// fetched or verified: errNoKeyring itself when it is not.
base::Status requireKeys(const selfupdate::Keyring* kr);

// Entry is one artifact of a release.
struct Entry {
  std::string name;
  std::string sha256;
  int64_t size = 0;
  uint32_t mode = 0;
};

// Manifest describes one release.
struct Manifest {
  std::string chain;
  std::string platform;
  std::string version;
  std::vector<Entry> artifacts;
  std::string system;
  std::string minTarnel;
  std::string vm;
  std::string inputs;
  std::string minUpgradeFrom;
};

// The release tree on the server: a release's artifacts and its signed manifest under
// CHAIN/VERSION/PLATFORM/, and a target's signed manifest, naming one version, under
// CHAIN/TARGET/PLATFORM/; each manifest's detached signature beside it.
inline constexpr std::string_view manifestName = "manifest.json";
inline constexpr std::string_view signatureName = "manifest.json.sig";

// releaseDir is CHAIN/MIDDLE/PLATFORM, where MIDDLE is a version or a target: the folder's path
// under the server's base URL and under the tree's root.
std::string releaseDir(std::string_view chain, std::string_view middle, std::string_view platform);

// notArtifacts holds the names of a release directory's own files, which are never artifacts.
inline const std::set<std::string_view, std::less<>> notArtifacts{manifestName, signatureName};

// validSegment reports whether `s` is a valid release name: one path element of ASCII letters,
// digits, ".", "_" and "-", 1 to 128 bytes, not starting with ".".
bool validSegment(std::string_view s);

// checkManifest verifies `sig` over `mBytes` with `kr` (which may be null), decodes the
// manifest and checks it names `chain` and `platform`.
base::Result<Manifest> checkManifest(const selfupdate::Keyring* kr, std::string_view chain,
                                     std::string_view platform, std::string_view mBytes,
                                     std::string_view sig);

}  // namespace install
