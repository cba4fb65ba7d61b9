/*
 * Turns PEM texts into a list of Ed25519 keys and checks signatures against it. One unusable block
 * fails the whole keyring, while texts without blocks yield an empty one, which verify refuses.
 */
#include "agent/selfupdate/keyring.h"

#include "agent/base/quote.h"
#include "agent/platform/crypto.h"
#include "agent/selfupdate/pem.h"

namespace selfupdate {
namespace {

constexpr size_t signatureSize = 64;

// appendKeys adds the key of every block in `pem` to `keys`, in order.
base::Status appendKeys(std::string_view pem, std::vector<PublicKey>& keys) {
  // Each call advances this local view past one block; malformed blocks are skipped without an
  // error.
  while (auto block = nextPemBlock(pem)) {
    if (block->label != "PUBLIC KEY") {
      return base::errorf("selfupdate: keyring: unexpected PEM block {} (want PUBLIC KEY)",
                          base::quote(block->label));
    }
    auto info = platform::crypto::parsePublicKey(block->bytes);
    if (!info) {
      return base::errorf("selfupdate: keyring: parse public key: {}", base::wrapped(info.error()));
    }
    if (info->kind != "Ed25519") {
      return base::errorf("selfupdate: keyring: {} is not an Ed25519 key", info->kind);
    }
    keys.push_back(info->ed25519);
  }
  return {};
}

}  // namespace

base::Result<Keyring> newKeyring(const std::vector<std::string>& pems) {
  std::vector<PublicKey> keys;
  for (const std::string& pem : pems) {
    if (auto st = appendKeys(pem, keys); !st) return st.error();
  }
  return Keyring(std::move(keys));
}

base::Status Keyring::verify(std::string_view artifact, std::string_view sig) const {
  // Tested before the signature, so an empty keyring reports errNoKeys even for an unsigned
  // artifact.
  if (keys_.empty()) return errNoKeys;
  if (sig.empty()) return errUnsigned;
  // A 63-byte signature, say, is refused here before any key is tried.
  if (sig.size() != signatureSize) return errBadSignature;
  for (const PublicKey& key : keys_) {
    if (platform::crypto::verifyEd25519(key, artifact, sig)) return {};
  }
  return errBadSignature;
}

}  // namespace selfupdate
