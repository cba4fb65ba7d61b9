// Ed25519 verification on libsodium, in every build.
#include "agent/platform/crypto.h"

#include <sodium.h>

namespace platform::crypto {

bool verifyEd25519(const std::array<uint8_t, 32>& key, std::string_view message,
                   std::string_view signature) {
  static const bool ready = sodium_init() >= 0;
  if (!ready || signature.size() != crypto_sign_BYTES) return false;
  // A view of nothing may have no address; libsodium reads none of it but is given one.
  static const unsigned char nothing = 0;
  const auto* bytes =
      message.empty() ? &nothing : reinterpret_cast<const unsigned char*>(message.data());
  // Besides an S not below the group order and a key that is no curve point, libsodium
  // refuses keys and R values of small order, the identity among them, and non-canonical key
  // encodings, which other verifiers accept for some or all messages.
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     bytes, message.size(), key.data()) == 0;
}

}  // namespace platform::crypto
