// A release target checked as a setup checks it, with the setup's own code: the signed
// manifest under the keyring the setups carry, then the size, SHA-256 and expansion of every
// artifact. verify runs it on its own; publish and promote run it on what they wrote.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/install/http.h"
#include "agent/install/manifest.h"
#include "agent/selfupdate/keyring.h"

namespace release {

// ReleaseAt names one target: in a release tree on disk (`out`) or on a server (`url`).
struct ReleaseAt {
  std::string out;
  std::string url;
  std::string chain, platform, target;
};

// Check is one line of a verification.
struct Check {
  std::string what;
  bool ok = false;
  std::string detail;
};

// Verified is what a verification found: its checks in order, the manifest when its
// signature and content passed, and the failed request when the server was never reached.
struct Verified {
  std::vector<Check> checks;
  std::optional<install::Manifest> manifest;
  std::optional<install::http::RequestError> unreached;

  bool ok() const;
};

// verifyRelease checks the target `at` under `ring`, telling `report` about each check as it is
// made. Artifacts are fetched or copied into a scratch folder and removed once checked.
Verified verifyRelease(const selfupdate::Keyring& ring, const ReleaseAt& at,
                       const std::function<void(const Check&)>& report);

// printCheck writes a check as one line: "ok    what: detail" or "FAIL  what: detail".
void printCheck(const Check& c);

}  // namespace release
