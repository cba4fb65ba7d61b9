// Pointing a release target at a version, as publish and promote do: the signing key checked
// against the keyring that setups carry, what the target names now, the refusals that keep the
// setups in the field working, the signed manifests, and placing them in the tree.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "agent/base/error.h"
#include "agent/install/manifest.h"
#include "agent/selfupdate/keyring.h"
#include "tools/tarnel-release/shared.h"
#include "tools/tarnel-release/signing.h"
#include "tools/tarnel-release/verify.h"

namespace release {

// Signer is the key that signs and the keyring that setups carry.
struct Signer {
  SigningKey key;
  selfupdate::PublicKey pub{};
  selfupdate::Keyring keyring{{}};
  std::string keyringPath;
};

// loadSigner loads the private key and the keyring, and refuses a key whose signature the
// keyring's own verify (the setup's) refuses: setups carrying that keyring would refuse
// everything it signs.
base::Result<Signer> loadSigner(const std::string& keyPath, const std::string& keyringPath);

// TargetSpec is a target and the version it is to name.
struct TargetSpec {
  std::string out, chain, platform, version, target;
  bool atomicLink = false;  // swap the target's folder through a symbolic link
};

// Allowed lists the refusals that the release engineer overrides on purpose.
struct Allowed {
  bool newKey = false;
  bool downgrade = false;
  bool removal = false;
};

// recordedKey is the key a manifest records as its signer, whether or not its signature
// verifies.
std::optional<selfupdate::PublicKey> recordedKey(std::string_view bytes);

// recordedSigner is the key a manifest records as its signer, when `sig` verifies under it.
std::optional<selfupdate::PublicKey> recordedSigner(std::string_view bytes, std::string_view sig);

// checkNames refuses a version that is not a Semantic Versioning version, and names that would
// put a version's folder and a target's in one place: one name for both, a version named as a
// target of the tree, a target named as a published version.
base::Status checkNames(const TargetSpec& spec);

// Current is what the target names now.
struct Current {
  bool exists = false;                          // the target has a manifest
  std::string bytes;                            // that manifest as served
  std::optional<install::Manifest> manifest;    // when that manifest decodes
  std::optional<selfupdate::PublicKey> signer;  // the key that signed it, when known
  bool trusted = false;                         // it verifies under the keyring
  std::string distrust;                         // why it does not
};

base::Result<Current> readCurrent(const TargetSpec& spec, const Signer& signer);

// checkVersionUnchanged refuses to go on when the manifest in the version's folder `dir` is no
// longer `before` (nothing: there was none then): another writer published or removed the
// version while this one was at work.
base::Status checkVersionUnchanged(const std::string& dir, const std::optional<std::string>& before,
                                   const std::string& version);

// checkTransition refuses, unless allowed, what would break setups in the field: a target
// signed by a key the keyring does not hold, a version older than the one the target names
// now, and an artifact it lists now that `served` (the served names of the new release) lacks.
base::Status checkTransition(const Current& current, const TargetSpec& spec, const Signer& signer,
                             const std::vector<std::string>& served, const Allowed& allowed,
                             const Lines& say);

// Changes is what changes at the target, by artifact name (a ".zst" name counts as the name it
// expands to).
struct Changes {
  std::string from;  // the version named now, or ""
  std::vector<std::string> added, removed, changed, unchanged;
};

Changes changesOf(const Current& current, const std::vector<install::Entry>& entries);
void printChanges(const TargetSpec& spec, const Changes& c, const Lines& say);
boost::json::object jsonOf(const Changes& c);

// manifestText is the manifest of spec's version listing `entries`, with the signing key.
std::string manifestText(const TargetSpec& spec, const std::vector<install::Entry>& entries,
                         const selfupdate::PublicKey& key);

// stageSigned writes manifest.json with `text` and manifest.json.sig, its signature, into the
// new folder `dir`.
base::Status stageSigned(const Signer& signer, const std::string& text, const std::string& dir);

// placeSigned moves the signed pair staged in `staged` into `dir`: the signature, then the
// manifest, renamed back to back.
base::Status placeSigned(const std::string& staged, const std::string& dir, const Lines& say);

// placeTarget moves the target's staged pair into place: by placeSigned, or with
// spec.atomicLink by swapping the link OUT/CHAIN/TARGET/PLATFORM to a new folder holding both.
base::Status placeTarget(const TargetSpec& spec, const std::string& staged, const Lines& say);

// verifyPlaced checks the placed target as a setup would and prints each check.
Verified verifyPlaced(const TargetSpec& spec, const Signer& signer, const Lines& say);

}  // namespace release
