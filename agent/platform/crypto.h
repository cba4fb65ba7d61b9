// The cryptographic operations the setup needs, behind one small interface: parsing a
// SubjectPublicKeyInfo (our own reader), verifying an Ed25519 signature (libsodium), and
// streaming SHA-256 (OpenSSL's libcrypto on POSIX, Windows' CNG on Windows).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/base/error.h"

namespace platform::crypto {

// PublicKeyInfo is a parsed SubjectPublicKeyInfo: the kind of key ("Ed25519", "RSA", "DSA",
// "ECDSA", "X25519", ...) and, for Ed25519, its 32-byte value.
struct PublicKeyInfo {
  std::string kind;
  std::array<uint8_t, 32> ed25519{};
};

// parsePublicKey parses DER bytes as a SubjectPublicKeyInfo. Malformed or non-DER bytes, data
// after the structure, an unknown algorithm and an Ed25519 key with parameters or of a length
// other than 32 bytes are errors, with texts of our own. The algorithm alone names a key of
// another kind: its key bits are not read.
base::Result<PublicKeyInfo> parsePublicKey(std::string_view der);

// verifyEd25519 verifies a 64-byte signature over `message` (RFC 8032, no context, no
// pre-hashing). An S not below the group order, a key that is not a canonical encoding of a
// curve point, and a key or R of small order (the identity among them) fail.
bool verifyEd25519(const std::array<uint8_t, 32>& key, std::string_view message,
                   std::string_view signature);

// Sha256 digests bytes fed to it in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // hex is the digest of the bytes so far: 64 lower-case hexadecimal digits. More bytes may
  // follow.
  std::string hex();

 private:
  static constexpr size_t digestSize = 32;
  // digest is the digest of the bytes so far; more bytes may follow.
  std::array<uint8_t, digestSize> digest();

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::crypto
