// The manifest decoder and checkManifest. The decoder's output is valid UTF-8 and its error
// offset lies inside the input (at most its length, for a text cut short); checkManifest,
// given the input signed by a key of its keyring, accepts exactly the decoded manifests that
// list artifacts, name a valid version and the chain and platform asked for, and returns what
// the decoder returned.
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>
#include <string_view>

#include "agent/install/manifest.h"
#include "agent/install/manifest_json.h"
#include "fuzz/check.h"

namespace {

struct Signer {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{
      EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free};
  selfupdate::PublicKey pub{};

  Signer() {
    size_t len = pub.size();
    fuzz::check(key && EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) == 1,
                "an Ed25519 key is made");
  }

  std::string sign(std::string_view msg) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string sig(64, '\0');
    size_t len = sig.size();
    bool signed_ =
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
    fuzz::check(signed_ && len == 64, "the manifest is signed");
    return sig;
  }
};

void checkText(std::string_view s, std::string_view field) {
  fuzz::check(fuzz::validUtf8(s), std::string(field) + " is valid UTF-8");
}

void checkDecoded(const install::Manifest& m) {
  checkText(m.Chain, "chain");
  checkText(m.Platform, "platform");
  checkText(m.Version, "version");
  checkText(m.System, "system");
  checkText(m.MinTarnel, "min tarnel");
  checkText(m.VM, "vm");
  checkText(m.Inputs, "inputs");
  checkText(m.MinUpgradeFrom, "min upgrade from");
  for (const install::Entry& e : m.Artifacts) {
    checkText(e.Name, "an artifact's name");
    checkText(e.SHA256, "an artifact's sha256");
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
  return a.Name == b.Name && a.SHA256 == b.SHA256 && a.Size == b.Size && a.Mode == b.Mode;
}

bool same(const install::Manifest& a, const install::Manifest& b) {
  return std::equal(a.Artifacts.begin(), a.Artifacts.end(), b.Artifacts.begin(), b.Artifacts.end(),
                    [](const auto& x, const auto& y) { return same(x, y); }) &&
         a.Chain == b.Chain && a.Platform == b.Platform && a.Version == b.Version &&
         a.System == b.System && a.MinTarnel == b.MinTarnel && a.VM == b.VM &&
         a.Inputs == b.Inputs && a.MinUpgradeFrom == b.MinUpgradeFrom;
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
  bool acceptable = decoded && !decoded->Artifacts.empty() &&
                    install::validSegment(decoded->Version) && decoded->Chain == "tarnel" &&
                    decoded->Platform == "windows-amd64";
  fuzz::check(checked.has_value() == acceptable, "checkManifest accepts what it should");
  if (checked) {
    fuzz::check(same(*checked, *decoded), "checkManifest returns the decoded manifest");
  } else {
    fuzz::check(base::is(checked.error(), install::ErrManifest) ||
                    base::is(checked.error(), install::ErrWrongChain),
                "a signed manifest fails as malformed or for another chain");
  }
  return 0;
}
