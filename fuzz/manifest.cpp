// The manifest decoder and checkManifest. The decoder's output is valid UTF-8 and its error
// offset lies inside the input (at most its length, for a text cut short); checkManifest,
// given the input signed by a key of its keyring, accepts exactly the decoded manifests that
// list artifacts, name a valid version and the chain and platform asked for, and returns what
// the decoder returned.
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include "agent/install/manifest.h"
#include "agent/install/manifest_json.h"
#include "fuzz/check.h"

namespace {

struct Signer {
  selfupdate::PublicKey pub{};
  unsigned char secret[crypto_sign_SECRETKEYBYTES] = {};

  Signer() {
    fuzz::check(sodium_init() >= 0 && crypto_sign_keypair(pub.data(), secret) == 0,
                "an Ed25519 key is made");
  }

  std::string sign(std::string_view msg) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), secret);
    return sig;
  }
};

void checkText(std::string_view s, std::string_view field) {
  fuzz::check(fuzz::validUtf8(s), std::string(field) + " is valid UTF-8");
}

void checkDecoded(const install::Manifest& m) {
  checkText(m.chain, "chain");
  checkText(m.platform, "platform");
  checkText(m.version, "version");
  checkText(m.system, "system");
  checkText(m.minTarnel, "min tarnel");
  checkText(m.vm, "vm");
  checkText(m.inputs, "inputs");
  checkText(m.minUpgradeFrom, "min upgrade from");
  for (const install::Entry& e : m.artifacts) {
    checkText(e.name, "an artifact's name");
    checkText(e.sha256, "an artifact's sha256");
  }
}

// checkFailure checks a decoding error's text: valid UTF-8, ending in the byte offset, which
// is at most the input's length.
void checkFailure(const base::Error& err, size_t size) {
  std::string msg = err.message();
  checkText(msg, "the error");
  constexpr std::string_view at = " at byte offset ";
  size_t pos = msg.rfind(at);
  fuzz::check(pos != std::string::npos, "the error names an offset: " + msg);
  std::string_view digits = std::string_view(msg).substr(pos + at.size());
  size_t offset = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
  fuzz::check(ec == std::errc() && end == digits.data() + digits.size(), "the offset is a number");
  fuzz::check(offset <= size, "the offset lies inside the input: " + msg);
}

bool same(const install::Entry& a, const install::Entry& b) {
  return a.name == b.name && a.sha256 == b.sha256 && a.size == b.size && a.mode == b.mode;
}

bool same(const install::Manifest& a, const install::Manifest& b) {
  return std::equal(a.artifacts.begin(), a.artifacts.end(), b.artifacts.begin(), b.artifacts.end(),
                    [](const auto& x, const auto& y) { return same(x, y); }) &&
         a.chain == b.chain && a.platform == b.platform && a.version == b.version &&
         a.system == b.system && a.minTarnel == b.minTarnel && a.vm == b.vm &&
         a.inputs == b.inputs && a.minUpgradeFrom == b.minUpgradeFrom;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Signer signer;
  static const selfupdate::Keyring keyring({signer.pub});
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto decoded = install::decodeManifest(text);
  if (decoded) {
    checkDecoded(*decoded);
  } else {
    checkFailure(decoded.error(), size);
  }

  auto checked =
      install::checkManifest(&keyring, "tarnel", "windows-amd64", text, signer.sign(text));
  bool acceptable = decoded && !decoded->artifacts.empty() &&
                    install::validSegment(decoded->version) && decoded->chain == "tarnel" &&
                    decoded->platform == "windows-amd64";
  fuzz::check(checked.has_value() == acceptable, "checkManifest accepts what it should");
  if (checked) {
    fuzz::check(same(*checked, *decoded), "checkManifest returns the decoded manifest");
  } else {
    fuzz::check(base::is(checked.error(), install::errManifest) ||
                    base::is(checked.error(), install::errWrongChain),
                "a signed manifest fails as malformed or for another chain");
  }
  return 0;
}
