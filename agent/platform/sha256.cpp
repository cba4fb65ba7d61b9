// What every SHA-256 implementation shares: the digest in hexadecimal.
#include "agent/platform/crypto.h"

namespace platform::crypto {

std::string Sha256::hex() {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digestSize);
  for (uint8_t b : digest()) {
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

}  // namespace platform::crypto
