#include "agent/install/manifest.h"

#include <fmt/format.h>

#include "agent/base/path.h"
#include "agent/base/quote.h"
#include "agent/install/manifest_json.h"

namespace install {

namespace {

bool isNameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

std::string releaseDir(std::string_view chain, std::string_view middle, std::string_view platform) {
  return fmt::format("{}/{}/{}", chain, middle, platform);
}

bool validSegment(std::string_view s) {
  if (s.empty() || s.size() > 128 || s.front() == '.') return false;
  for (char c : s) {
    if (!isNameByte(c)) return false;
  }
  return true;
}

base::Result<Manifest> checkManifest(const selfupdate::Keyring* kr, std::string_view chain,
                                     std::string_view platform, std::string_view mBytes,
                                     std::string_view sig) {
  if (kr == nullptr || kr->size() == 0) return ErrNoKeyring;
  if (auto verified = kr->Verify(mBytes, sig); !verified) return verified.error();

  auto decoded = decodeManifest(mBytes);
  if (!decoded) {
    return base::errorf("{}: {}", base::wrapped(ErrManifest), decoded.error());
  }
  Manifest m = std::move(*decoded);
  if (m.Artifacts.empty()) return ErrManifest;
  if (!validSegment(m.Version)) {
    return base::errorf("{}: version {}", base::wrapped(ErrManifest), base::quote(m.Version));
  }
  if (m.Chain == chain && m.Platform == platform) return m;
  return base::errorf("{}: asked for {}, manifest says {}", base::wrapped(ErrWrongChain),
                      base::joinSlash(chain, platform),
                      base::quote(base::joinSlash(m.Chain, m.Platform)));
}

}  // namespace install
