/*
 * Converts Ed25519 public keys between their raw bytes and the forms the release tool shows and
 * stores, and reads keyrings made of them. publicKeyDer is the common base: fingerprint hashes its
 * result and keyText encodes it, while keyFromText goes the other way. Keyring text passes through
 * keyringOf, whether it comes from a file or from memory, and signerOf tries the resulting keys
 * one by one. The functions share no state of their own.
 */
#include "tools/tarnel-release/keys.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "agent/platform/crypto.h"
#include "agent/platform/openssl_handles.h"
#include "agent/platform/platform.h"

namespace release {

using platform::openssl::Bio;
using platform::openssl::Pkey;

namespace {

// The handle is null when OpenSSL can't make the key, so callers test it before use.
Pkey pkeyOf(const selfupdate::PublicKey& key) {
  return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
}

// base64 is `bytes` in standard base64, padded.
std::string base64(std::string_view bytes) {
  // Each started group of 3 bytes gives 4 characters, and EVP_EncodeBlock adds a NUL that its
  // return value leaves out. For 44 bytes that is 60 characters in a buffer of 61, cut back to 60
  // below.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string publicKeyDer(const selfupdate::PublicKey& key) {
  Pkey pkey = pkeyOf(key);
  // With a null pointer passed in, i2d_PUBKEY allocates the buffer itself, so it must be freed
  // with OPENSSL_free once copied. On failure the result is an empty string.
  unsigned char* der = nullptr;
  int n = pkey ? i2d_PUBKEY(pkey.get(), &der) : -1;
  // OpenSSL's error queue belongs to the thread; entries left in it could be mistaken for the
  // failure of a later call.
  ERR_clear_error();
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string fingerprint(const selfupdate::PublicKey& key) {
  std::string der = publicKeyDer(key);
  unsigned char digest[32];
  EVP_Digest(der.data(), der.size(), digest, nullptr, EVP_sha256(), nullptr);
  std::string text = base64(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
  // 32 digest bytes encode to 44 characters, the last a single "=", so the name is "SHA256:" and
  // 43 characters.
  return "SHA256:" + text.substr(0, text.find('='));
}

std::string publicKeyPem(const selfupdate::PublicKey& key) {
  Pkey pkey = pkeyOf(key);
  Bio bio(BIO_new(BIO_s_mem()));
  bool ok = pkey && bio && PEM_write_bio_PUBKEY(bio.get(), pkey.get()) == 1;
  ERR_clear_error();
  return ok ? std::string(platform::openssl::contents(bio.get())) : std::string();
}

std::string keyText(const selfupdate::PublicKey& key) {
  return base64(publicKeyDer(key));
}

std::optional<selfupdate::PublicKey> keyFromText(std::string_view text) {
  // Base64 comes in whole groups of 4. The cap bounds the work on odd input and leaves ample room
  // for the 60 characters of an Ed25519 key.
  if (text.empty() || text.size() % 4 != 0 || text.size() > 256) return std::nullopt;
  std::string der(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  ERR_clear_error();
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes.
  size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  // For a key's 60 characters n is 45, and the one "=" brings it down to the 44 bytes of the DER
  // form.
  der.resize(static_cast<size_t>(n) - padding);
  auto info = platform::crypto::parsePublicKey(der);
  // Other kinds of key may parse as well, so the kind is checked before the ed25519 field is used.
  if (!info || info->kind != "Ed25519") return std::nullopt;
  return info->ed25519;
}

base::Result<selfupdate::Keyring> keyringOf(const std::string& pem, std::string_view shown) {
  auto ring = selfupdate::newKeyring({pem});
  if (!ring) return base::errorf("{}: the setup refuses it: {}", shown, ring.error());
  if (ring->size() == 0) {
    return base::errorf("{} holds no public key: a setup carrying it refuses every release", shown);
  }
  return ring;
}

base::Result<selfupdate::Keyring> readKeyring(const std::string& path) {
  auto pem = platform::readFile(path);
  if (!pem) return pem.error();
  return keyringOf(*pem, path);
}

std::optional<selfupdate::PublicKey> signerOf(const selfupdate::Keyring& ring,
                                              std::string_view bytes, std::string_view sig) {
  for (const selfupdate::PublicKey& key : ring.keys()) {
    // A keyring of a single key makes a successful verify tell which key signed.
    if (selfupdate::Keyring({key}).verify(bytes, sig)) return key;
  }
  return std::nullopt;
}

std::string keyList(const selfupdate::Keyring& ring) {
  std::vector<std::string> fps;
  for (const selfupdate::PublicKey& key : ring.keys()) fps.push_back(fingerprint(key));
  return fmt::format("{}", fmt::join(fps, ", "));
}

}  // namespace release
