// The release fetcher: the only part of the setup that talks to the release server. It fetches
// a target's manifest with its detached signature, has checkManifest verify them, and downloads
// the artifacts a verified manifest lists, checking each one's size and SHA-256.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/base/context.h"
#include "agent/base/error.h"
#include "agent/install/http.h"
#include "agent/install/manifest.h"
#include "agent/selfupdate/keyring.h"

namespace install {

// stopPatience is the overall limit per request of the client made when a Fetcher has none.
inline constexpr std::chrono::minutes stopPatience{30};

// maxManifestSize is the largest manifest body accepted.
inline constexpr int64_t maxManifestSize = 1048576;
// maxSignatureSize is the largest signature body accepted: one byte over the 64 that verify
// takes, so that a 65-byte signature reaches verify and is refused there.
inline constexpr int64_t maxSignatureSize = 65;
// defaultMode is the permission bits of an artifact whose entry gives none.
inline constexpr uint32_t defaultMode = 0644;

// artifactMode is the permission bits an artifact's file is made with. As on Windows, where a
// file is read-only or not, only the entry's owner-write bit counts: a signed manifest still
// never makes a setuid, setgid or executable file.
uint32_t artifactMode(uint32_t declared);

// FetchedManifest is a verified manifest with the bytes it came from.
struct FetchedManifest {
  std::string mBytes;
  std::string sig;
  install::Manifest manifest;
};

// Fetcher fetches from one release server. Its operations only read the record, so several
// may run at once while nobody changes it.
struct Fetcher {
  std::string baseUrl;
  std::string chain;
  std::string platform;
  // keyring holds the trusted release keys; without keys no manifest is fetched.
  std::shared_ptr<const selfupdate::Keyring> keyring;
  // client sends every request; when null, each request gets a new client with stopPatience.
  std::shared_ptr<http::Client> client;

  // fetchManifest fetches the target's manifest and signature and returns the verified record
  // with the bytes it came from.
  base::Result<FetchedManifest> fetchManifest(const base::Context& ctx,
                                              std::string_view target) const;

  // fetchArtifact downloads entry `a` of the release `version` (a verified manifest's version)
  // into the existing directory `dir`, checks its size and digest, and expands a ".zst" artifact.
  base::Status fetchArtifact(const base::Context& ctx, std::string_view version,
                             const std::string& dir, const Entry& a) const;
  // fetchArtifactFrom is fetchArtifact for the artifact directory `from`, relative to baseUrl.
  base::Status fetchArtifactFrom(const base::Context& ctx, std::string_view from,
                                 const std::string& dir, const Entry& a) const;

  // get returns the whole body of `rel` when the status is 200 and it has at most `limit` bytes.
  base::Result<std::string> get(const base::Context& ctx, std::string_view rel,
                                int64_t limit) const;
  // doRequest sends one GET for `rel`; the caller closes the response body.
  base::Result<http::Response> doRequest(const base::Context& ctx, std::string_view rel) const;
};

// checkArtifactName is the fetcher's name test, which the release tool applies too. Under
// Windows path rules the name must clean to itself as one element with no volume: not empty, no
// slash or backslash, no control character (below U+0020, or U+007F), no colon as its second
// byte (a drive), not "..", and not "manifest.json".
// The error says what is wrong ("holds a path separator").
base::Status checkArtifactName(std::string_view name);

// checkEntry is the artifact fetch's test of an entry before anything is requested: a declared
// size from 0 to maxArtifactSize and a name that passes checkArtifactName.
base::Status checkEntry(const Entry& a);

// receiveArtifact is the rest of the artifact fetch, once the body is there: it copies at most
// a.size + 1 bytes of `body` into the new file `dir`/`a.name`, checks the byte count and SHA-256
// against `a`, and expands a ".zst" artifact. The release tool runs it over served files too.
base::Status receiveArtifact(base::Reader& body, const std::string& dir, const Entry& a);

// joinURL is `baseURL`, a slash unless it ends with one, and `rel` cleaned as a slash path.
base::Result<std::string> joinURL(std::string_view baseURL, std::string_view rel);

}  // namespace install
