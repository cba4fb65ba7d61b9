// The release signing key as the sign and publish commands use it: loaded from the PEM file that
// keygen writes, and signing bytes with it.
#pragma once

#include <string>
#include <string_view>

#include "agent/base/error.h"
#include "agent/platform/openssl_handles.h"
#include "agent/selfupdate/keyring.h"

namespace release {

using platform::openssl::Pkey;

// readSigningKey loads an unencrypted PKCS#8 PEM Ed25519 private key; an encrypted key is
// refused rather than prompted for. The file's bytes are wiped from memory after parsing.
base::Result<Pkey> readSigningKey(const std::string& path);

// publicKeyOf is the public half of the Ed25519 private key `key`.
base::Result<selfupdate::PublicKey> publicKeyOf(EVP_PKEY* key);

// signEd25519 is the raw 64-byte Ed25519 signature over `message`.
base::Result<std::string> signEd25519(EVP_PKEY* key, std::string_view message);

}  // namespace release
