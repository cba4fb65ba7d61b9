// The release keyring: the Ed25519 public keys trusted to sign release manifests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/error.h"

namespace selfupdate {

inline constexpr base::Sentinel errUnsigned{"selfupdate: unsigned artifact refused"};
inline constexpr base::Sentinel errNoKeys{
    "selfupdate: empty release keyring \u2014 every artifact refused"};
inline constexpr base::Sentinel errBadSignature{
    "selfupdate: signature does not verify against any release key"};

using PublicKey = std::array<uint8_t, 32>;

// Keyring holds the trusted release keys in the order they were read. It does not change
// after newKeyring returns.
class Keyring {
 public:
  explicit Keyring(std::vector<PublicKey> keys) : keys_(std::move(keys)) {}

  // size is the number of keys.
  size_t size() const { return keys_.size(); }
  // keys are the trusted keys in keyring order, for tools that show or compare them.
  const std::vector<PublicKey>& keys() const { return keys_; }
  // verify succeeds when some key verifies `sig` over exactly `artifact`; otherwise it returns
  // errNoKeys, errUnsigned or errBadSignature.
  base::Status verify(std::string_view artifact, std::string_view sig) const;

 private:
  std::vector<PublicKey> keys_;
};

// newKeyring reads every "PUBLIC KEY" block of every PEM text, in order.
base::Result<Keyring> newKeyring(const std::vector<std::string>& pems);

}  // namespace selfupdate
