// The PEM keyring with public-key parsing. Every block that nextPemBlock finds decodes again,
// label and bytes alike, from the PEM text written anew; each call moves on through the text;
// a key that parsePublicKey takes as Ed25519 is exactly the one DER encoding of that key; and
// newKeyring accepts the text exactly when every block is a public key of that kind, holding
// their keys in order.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/platform/crypto.h"
#include "agent/selfupdate/keyring.h"
#include "agent/selfupdate/pem.h"
#include "fuzz/check.h"

namespace {

// The SubjectPublicKeyInfo of an Ed25519 key (RFC 8410) before the key's 32 bytes.
constexpr std::string_view ed25519Prefix("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);

std::string base64(std::string_view bytes) {
  static constexpr char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = 0;
    size_t n = std::min<size_t>(3, bytes.size() - i);
    for (size_t k = 0; k < 3; k++) {
      v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (size_t k = 0; k < 4; k++) out += k <= n ? digits[(v >> (18 - 6 * k)) & 63] : '=';
    if (out.size() % 65 == 64) out += '\n';
  }
  return out;
}

std::string pem(const selfupdate::PemBlock& b) {
  std::string body = base64(b.bytes);
  if (!body.empty() && body.back() != '\n') body += '\n';
  return "-----BEGIN " + b.label + "-----\n" + body + "-----END " + b.label + "-----\n";
}

// keyOf parses `der` and returns whether it is an Ed25519 key, checking its encoding.
bool keyOf(std::string_view der, selfupdate::PublicKey& key) {
  auto info = platform::crypto::parsePublicKey(der);
  if (!info || info->kind != "Ed25519") return false;
  std::string_view value(reinterpret_cast<const char*>(info->ed25519.data()), info->ed25519.size());
  fuzz::check(der.size() == 44 && der.starts_with(ed25519Prefix) && der.ends_with(value),
              "an Ed25519 key has one DER encoding");
  key = info->ed25519;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  selfupdate::PublicKey key;
  keyOf(text, key);

  std::vector<selfupdate::PublicKey> keys;
  bool allKeys = true;
  std::string_view rest = text;
  while (true) {
    size_t before = rest.size();
    auto block = selfupdate::nextPemBlock(rest);
    if (!block) {
      fuzz::check(rest.empty(), "the text is used up when no block is left");
      break;
    }
    fuzz::check(rest.size() < before, "each block moves on through the text");
    std::string again = pem(*block);
    std::string_view view = again;
    auto decoded = selfupdate::nextPemBlock(view);
    fuzz::check(decoded && decoded->label == block->label && decoded->bytes == block->bytes,
                "a block written anew decodes the same: " + again);
    bool isKey = block->label == "PUBLIC KEY" && keyOf(block->bytes, key);
    if (isKey) keys.push_back(key);
    allKeys = allKeys && isKey;
  }
  auto ring = selfupdate::newKeyring({text});
  fuzz::check(ring.has_value() == allKeys, "the keyring takes exactly texts of Ed25519 keys");
  if (ring) fuzz::check(ring->keys() == keys, "the keyring holds the keys in order");
  return 0;
}
