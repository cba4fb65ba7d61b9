// The crypto interface on OpenSSL's libcrypto.
#include "agent/platform/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "agent/platform/openssl_handles.h"

namespace platform::crypto {
namespace {

using openssl::MdCtx;
using openssl::Pkey;

const unsigned char* bytes(std::string_view s) {
  // A null pointer for an empty view is a valid OpenSSL input for some calls and not others.
  static const unsigned char empty = 0;
  return s.empty() ? &empty : reinterpret_cast<const unsigned char*>(s.data());
}

// The kinds of key that OpenSSL knows, by the names its key managers answer to.
struct KindName {
  const char* openssl;
  const char* kind;
};
constexpr KindName kinds[] = {
    {"ED25519", "Ed25519"}, {"RSA", "RSA"},       {"RSA-PSS", "RSA-PSS"}, {"DSA", "DSA"},
    {"EC", "ECDSA"},        {"X25519", "X25519"}, {"ED448", "Ed448"},     {"X448", "X448"},
    {"DH", "DH"},           {"DHX", "DH"},        {"SM2", "SM2"},
};

std::string kindOf(const EVP_PKEY* key) {
  for (const KindName& k : kinds) {
    if (EVP_PKEY_is_a(key, k.openssl)) return k.kind;
  }
  const char* name = EVP_PKEY_get0_type_name(key);
  return name != nullptr ? name : "unknown";
}

// isCanonical reports whether `der` is exactly the DER encoding of `key`. The decoder accepts
// some encodings that DER forbids (long-form lengths for short values); re-encoding refuses
// them.
bool isCanonical(EVP_PKEY* key, std::string_view der) {
  unsigned char* out = nullptr;
  int n = i2d_PUBKEY(key, &out);
  bool same = n > 0 && static_cast<size_t>(n) == der.size() &&
              std::string_view(reinterpret_cast<const char*>(out), der.size()) == der;
  OPENSSL_free(out);
  return same;
}

base::Result<std::array<uint8_t, 32>> rawEd25519(EVP_PKEY* key) {
  std::array<uint8_t, 32> raw{};
  size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &len) != 1 || len != raw.size()) {
    return base::errorf("an Ed25519 key must be 32 bytes");
  }
  return raw;
}

}  // namespace

base::Result<PublicKeyInfo> parsePublicKey(std::string_view der) {
  const unsigned char* p = bytes(der);
  const unsigned char* end = p + der.size();
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // The library's own error texts never reach a message; drop them here.
  ERR_clear_error();
  if (!key) return base::errorf("malformed public key or unknown algorithm");
  if (p != end) return base::errorf("trailing data after the public key");
  if (!isCanonical(key.get(), der)) {
    ERR_clear_error();
    return base::errorf("public key is not in DER form");
  }
  PublicKeyInfo info{.kind = kindOf(key.get())};
  if (info.kind != "Ed25519") return info;
  auto raw = rawEd25519(key.get());
  ERR_clear_error();
  if (!raw) return raw.error();
  info.ed25519 = *raw;
  return info;
}

bool verifyEd25519(const std::array<uint8_t, 32>& key, std::string_view message,
                   std::string_view signature) {
  if (signature.size() != 64) return false;
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  // OpenSSL's Ed25519 verification refuses an S not below the group order and a key that
  // does not decode to a curve point; the tests hold it to both.
  bool ok = pkey && ctx &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message),
                             message.size()) == 1;
  ERR_clear_error();
  return ok;
}

struct Sha256::State {
  MdCtx ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // Only an exhausted allocator makes these fail; like a failed `new`, that ends the process.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(state_->ctx.get(), bytes(data), data.size()) != 1) std::abort();
}

std::string Sha256::hex() {
  // Finish a copy, so that hex reads the digest so far and more bytes may still follow.
  MdCtx done(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!done || EVP_MD_CTX_copy_ex(done.get(), state_->ctx.get()) != 1 ||
      EVP_DigestFinal_ex(done.get(), digest, &len) != 1) {
    std::abort();
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 0xf];
  }
  return out;
}

}  // namespace platform::crypto
