// The release signing key as the sign and publish commands use it: loaded from the PEM file that
// keygen writes, and signing bytes with it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/base/error.h"
#include "agent/selfupdate/keyring.h"

namespace release {

// SigningKey is an Ed25519 private key. It cannot be copied, so that one key lives in one place.
class SigningKey {
 public:
  // read loads an unencrypted PKCS#8 PEM Ed25519 private key; an encrypted key is refused rather
  // than prompted for. The file's bytes are wiped from memory after parsing.
  static base::Result<SigningKey> read(const std::string& path);

  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;
  ~SigningKey();

  // publicKey is the key's public half.
  base::Result<selfupdate::PublicKey> publicKey() const;
  // sign is the raw 64-byte Ed25519 signature over `message`.
  base::Result<std::string> sign(std::string_view message) const;

 private:
  struct Held;
  explicit SigningKey(std::unique_ptr<Held> held);
  std::unique_ptr<Held> held_;
};

}  // namespace release
