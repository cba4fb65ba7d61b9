// SHA-256 on OpenSSL's libcrypto, which uses the processor's SHA instructions where present.
#include "agent/platform/crypto.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "agent/platform/openssl_handles.h"

namespace platform::crypto {

using openssl::MdCtx;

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
  if (EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1) std::abort();
}

std::array<uint8_t, Sha256::digestSize> Sha256::digest() {
  // Finish a copy, so that more bytes may still follow.
  MdCtx done(EVP_MD_CTX_new());
  std::array<uint8_t, digestSize> out{};
  unsigned int len = 0;
  if (!done || EVP_MD_CTX_copy_ex(done.get(), state_->ctx.get()) != 1 ||
      EVP_DigestFinal_ex(done.get(), out.data(), &len) != 1 || len != out.size()) {
    std::abort();
  }
  return out;
}

}  // namespace platform::crypto
