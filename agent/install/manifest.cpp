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

base::Status requireKeys(const selfupdate::Keyring* kr) {
  if (kr == nullptr || kr->size() == 0) return errNoKeyring;
  return {};
}

base::Result<Manifest> checkManifest(const selfupdate::Keyring* kr, std::string_view chain,
                                     std::string_view platform, std::string_view mBytes,
                                     std::string_view sig) {
  if (auto keys = requireKeys(kr); !keys) return keys.error();
  if (auto verified = kr->verify(mBytes, sig); !verified) return verified.error();

  auto decoded = decodeManifest(mBytes);
  if (!decoded) {
    return base::errorf("{}: {}", base::wrapped(errManifest), decoded.error());
  }
  Manifest m = std::move(*decoded);
  if (m.artifacts.empty()) return errManifest;
  if (!validSegment(m.version)) {
    return base::errorf("{}: version {}", base::wrapped(errManifest), base::quote(m.version));
  }
  if (m.chain == chain && m.platform == platform) return m;
  return base::errorf("{}: asked for {}, manifest says {}", base::wrapped(errWrongChain),
                      base::joinSlash(chain, platform),
                      base::quote(base::joinSlash(m.chain, m.platform)));
}

}  // namespace install
