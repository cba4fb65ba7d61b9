// SHA-256 on Windows' CNG (bcrypt.dll), which uses the processor's SHA instructions where
// present. bcrypt.dll is not one of Windows' known DLLs: it is loaded from the system directory
// only, when the first digest starts.
#include "agent/platform/crypto.h"

#include <windows.h>

#include <bcrypt.h>

#include <cstdlib>

#include "agent/platform/internal/windows/procedure.h"

namespace platform::crypto {
namespace {

// Cng is the CNG procedures the digest calls and the SHA-256 provider, opened once for the
// process's lifetime (Windows 7 has no pseudo-handle for it).
struct Cng {
  decltype(&BCryptCreateHash) createHash = nullptr;
  decltype(&BCryptHashData) hashData = nullptr;
  decltype(&BCryptDuplicateHash) duplicateHash = nullptr;
  decltype(&BCryptFinishHash) finishHash = nullptr;
  decltype(&BCryptDestroyHash) destroyHash = nullptr;
  BCRYPT_ALG_HANDLE sha256 = nullptr;
};

template <class Procedure>
bool bind(Procedure& p, std::string_view name) {
  auto found = internal::systemProcedure("bcrypt.dll", name);
  if (found) p = reinterpret_cast<Procedure>(*found);
  return found.has_value();
}

// cng binds the procedures on first use. Windows has had them since Vista: like an exhausted
// allocator, their absence ends the process.
const Cng& cng() {
  static const Cng bound = [] {
    Cng c;
    decltype(&BCryptOpenAlgorithmProvider) open = nullptr;
    bool ok = bind(open, "BCryptOpenAlgorithmProvider") && bind(c.createHash, "BCryptCreateHash") &&
              bind(c.hashData, "BCryptHashData") && bind(c.duplicateHash, "BCryptDuplicateHash") &&
              bind(c.finishHash, "BCryptFinishHash") && bind(c.destroyHash, "BCryptDestroyHash") &&
              BCRYPT_SUCCESS(open(&c.sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0));
    if (!ok) std::abort();
    return c;
  }();
  return bound;
}

}  // namespace

// State owns a CNG hash object, whose memory CNG allocates itself (Windows 7 and later).
struct Sha256::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (hash != nullptr) cng().destroyHash(hash);
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (!BCRYPT_SUCCESS(cng().createHash(cng().sha256, &state_->hash, nullptr, 0, nullptr, 0, 0))) {
    std::abort();
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  // CNG takes at most 4 GiB - 1 bytes a call.
  constexpr size_t maxPiece = size_t{1} << 30;
  for (size_t at = 0; at < data.size(); at += maxPiece) {
    std::string_view piece = data.substr(at, maxPiece);
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(piece.data()));
    if (!BCRYPT_SUCCESS(cng().hashData(state_->hash, bytes, static_cast<ULONG>(piece.size()), 0))) {
      std::abort();
    }
  }
}

std::array<uint8_t, Sha256::digestSize> Sha256::digest() {
  // Finish a copy, so that more bytes may still follow.
  State done;
  if (!BCRYPT_SUCCESS(cng().duplicateHash(state_->hash, &done.hash, nullptr, 0, 0))) {
    std::abort();
  }
  std::array<uint8_t, digestSize> out{};
  if (!BCRYPT_SUCCESS(cng().finishHash(done.hash, out.data(), static_cast<ULONG>(out.size()), 0))) {
    std::abort();
  }
  return out;
}

}  // namespace platform::crypto
