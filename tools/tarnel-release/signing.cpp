#include "tools/tarnel-release/signing.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "agent/platform/platform.h"

namespace release {

using platform::openssl::Bio;
using platform::openssl::MdCtx;
using platform::openssl::Pkey;

namespace {

// noPassphrase refuses an encrypted key instead of prompting on the terminal.
int noPassphrase(char*, int, int, void*) {
  return -1;
}

}  // namespace

base::Result<Pkey> readSigningKey(const std::string& path) {
  auto pem = platform::readFile(path);
  if (!pem) return pem.error();
  Bio bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
  OPENSSL_cleanse(pem->data(), pem->size());
  ERR_clear_error();
  if (!key) return base::errorf("{} holds no unencrypted PEM private key", path);
  if (!EVP_PKEY_is_a(key.get(), "ED25519")) {
    return base::errorf("{} is not an Ed25519 private key", path);
  }
  return key;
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
