#include "tools/tarnel-release/signing.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "agent/platform/platform.h"
#include "agent/selfupdate/pem.h"

namespace release {

using platform::openssl::Bio;
using platform::openssl::MdCtx;
using platform::openssl::Pkey;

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

base::Result<Pkey> readSigningKey(const std::string& path) {
  auto pem = platform::readFile(path);
  if (!pem) return pem.error();
  Bio bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
  bool isPublic = !key && holdsPublicKey(*pem);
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
  return key;
}

base::Result<selfupdate::PublicKey> publicKeyOf(EVP_PKEY* key) {
  selfupdate::PublicKey pub{};
  size_t len = pub.size();
  bool ok = EVP_PKEY_get_raw_public_key(key, pub.data(), &len) == 1 && len == pub.size();
  ERR_clear_error();
  if (!ok) return base::errorf("the signing key's public half cannot be read");
  return pub;
}

base::Result<std::string> signEd25519(EVP_PKEY* key, std::string_view message) {
  std::string sig(64, '\0');
  size_t len = sig.size();
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok =
      ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1 &&
      len == sig.size();
  ERR_clear_error();
  if (!ok) return base::errorf("signing failed");
  return sig;
}

}  // namespace release
