/*
 * Loads an Ed25519 private key from a PEM file through OpenSSL, then derives its public half or
 * signs bytes with it. Outside code gets its first SigningKey from read, since the constructor is
 * private, so the other two methods rely on the key type checked there and expect fixed lengths. A
 * key that has been moved from holds nothing, and neither publicKey nor sign may be called on it.
 * Each method empties OpenSSL's error queue after its calls and reports a message of its own
 * instead.
 */
#include "tools/tarnel-release/signing.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "agent/platform/openssl_handles.h"
#include "agent/platform/platform.h"
#include "agent/selfupdate/pem.h"

namespace release {

using platform::openssl::Bio;
using platform::openssl::MdCtx;
using platform::openssl::Pkey;

// Defined here rather than in signing.h, so that users of the header need no OpenSSL types.
struct SigningKey::Held {
  Pkey key;
};

namespace {

// noPassphrase refuses an encrypted key instead of prompting on the terminal.
int noPassphrase(char*, int, int, void*) {
  return -1;
}

// holdsPublicKey reports whether `pem` holds a PEM public key block, as keyring.pem does.
bool holdsPublicKey(std::string_view pem) {
  while (auto block = selfupdate::nextPemBlock(pem)) {
    if (block->label == "PUBLIC KEY") return true;
  }
  return false;
}

}  // namespace

SigningKey::SigningKey(std::unique_ptr<Held> held) : held_(std::move(held)) {}
// The moves and the destructor are defaulted here because unique_ptr can delete a Held only where
// the type is complete; in the header it is just declared.
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

base::Result<SigningKey> SigningKey::read(const std::string& path) {
  auto pem = platform::readFile(path);
  if (!pem) return pem.error();
  Bio bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
  // This has to look at the text before the wipe below. It only picks the better error message for
  // someone who passed the keyring instead of the key.
  bool isPublic = !key && holdsPublicKey(*pem);
  // The wipe comes ahead of the error returns below, so the file's text is cleared whether or not
  // it parsed.
  OPENSSL_cleanse(pem->data(), pem->size());
  ERR_clear_error();
  if (isPublic) {
    return base::errorf(
        "{} holds a public key (a keyring); signing takes the private key, the release.key that "
        "keygen wrote beside keyring.pem",
        path);
  }
  if (!key) return base::errorf("{} holds no unencrypted PEM private key", path);
  if (!EVP_PKEY_is_a(key.get(), "ED25519")) {
    return base::errorf("{} is not an Ed25519 private key", path);
  }
  return SigningKey(std::make_unique<Held>(std::move(key)));
}

base::Result<selfupdate::PublicKey> SigningKey::publicKey() const {
  selfupdate::PublicKey pub{};
  size_t len = pub.size();
  bool ok =
      EVP_PKEY_get_raw_public_key(held_->key.get(), pub.data(), &len) == 1 && len == pub.size();
  ERR_clear_error();
  if (!ok) return base::errorf("the signing key's public half cannot be read");
  return pub;
}

base::Result<std::string> SigningKey::sign(std::string_view message) const {
  std::string sig(64, '\0');
  // OpenSSL takes the buffer's capacity in len and stores the written length there, so 64 goes in
  // and 64 must come back.
  size_t len = sig.size();
  MdCtx ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing. For the same reason the
  // whole message goes through one EVP_DigestSign call rather than being fed in pieces.
  bool ok =
      ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, held_->key.get()) == 1 &&
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1 &&
      len == sig.size();
  ERR_clear_error();
  if (!ok) return base::errorf("signing failed");
  return sig;
}

}  // namespace release
