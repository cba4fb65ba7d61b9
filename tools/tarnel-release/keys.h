// Release keys as the tool shows and checks them: fingerprints, keyring files read with the
// setup's own keyring code, and which key of a keyring made a signature.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/base/error.h"
#include "agent/selfupdate/keyring.h"

namespace release {

// fingerprint names a key: "SHA256:" and the unpadded base64 of the SHA-256 of its DER
// SubjectPublicKeyInfo, which is what `openssl pkey -pubin -outform DER` writes, so that
// anyone can work it out from keyring.pem with openssl alone.
std::string fingerprint(const selfupdate::PublicKey& key);

// publicKeyDer is the key's DER SubjectPublicKeyInfo (44 bytes).
std::string publicKeyDer(const selfupdate::PublicKey& key);

// publicKeyPem is the key as the one PEM block keygen writes into keyring.pem (113 bytes).
std::string publicKeyPem(const selfupdate::PublicKey& key);

// keyText is the key as the base64 of its DER form, the body of its PEM block, as manifests
// record the key that signed them.
std::string keyText(const selfupdate::PublicKey& key);
// keyFromText reads keyText back; nothing when `text` is no Ed25519 key in that form.
std::optional<selfupdate::PublicKey> keyFromText(std::string_view text);

// keyringOf reads the keyring text `pem`, shown to the user as `shown`, with the setup's own
// newKeyring. A keyring without keys is refused: a setup carrying it refuses every release.
base::Result<selfupdate::Keyring> keyringOf(const std::string& pem, std::string_view shown);
// readKeyring is keyringOf the file `path`.
base::Result<selfupdate::Keyring> readKeyring(const std::string& path);

// signerOf is the first key of `ring` under which `sig` verifies over `bytes`, as the setup's
// verify decides it, or nothing.
std::optional<selfupdate::PublicKey> signerOf(const selfupdate::Keyring& ring,
                                              std::string_view bytes, std::string_view sig);

// keyList is the fingerprints of `ring`'s keys, separated by ", ".
std::string keyList(const selfupdate::Keyring& ring);

}  // namespace release
