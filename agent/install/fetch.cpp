#include "agent/install/fetch.h"

#include <algorithm>
#include <vector>

#include "agent/base/path.h"
#include "agent/base/quote.h"
#include "agent/install/expand.h"
#include "agent/platform/crypto.h"
#include "agent/platform/platform.h"

namespace install {

namespace {

constexpr int64_t copyChunk = 64 * 1024;

// safeName is the artifact name test under Windows path rules: the name must clean to itself,
// be one element with no volume, and not be "..". In effect: not empty, no slash or backslash,
// no colon as second byte (a drive prefix), not "..", and not the manifest's own name.
bool safeName(std::string_view name) {
  bool separator = name.find_first_of("/\\") != std::string_view::npos;
  bool volume = name.size() >= 2 && name[1] == ':';
  return !name.empty() && !separator && !volume && name != ".." && name != "manifest.json";
}

// copyBody copies the body into the file and the digest, chunk by chunk, stopping at the end of
// the body or after `most` bytes. It returns the number of bytes copied.
base::Result<int64_t> copyBody(http::Body& body, platform::File& file,
                               platform::crypto::Sha256& digest, int64_t most) {
  std::vector<char> buf(copyChunk);
  int64_t n = 0;
  while (n < most) {
    auto want = static_cast<size_t>(std::min(copyChunk, most - n));
    auto got = body.read(std::span<char>(buf.data(), want));
    if (!got) return got.error();
    if (*got == 0) break;
    std::string_view chunk(buf.data(), *got);
    if (auto written = file.write(chunk); !written) return written.error();
    digest.update(chunk);
    n += static_cast<int64_t>(*got);
  }
  return n;
}

}  // namespace

base::Result<std::string> joinURL(std::string_view baseURL, std::string_view rel) {
  if (baseURL.empty()) return base::errorf("install: empty BaseURL");
  std::string url(baseURL);
  if (url.back() != '/') url += '/';
  url += base::cleanSlash(rel);
  return url;
}

base::Result<http::Response> Fetcher::doRequest(const base::Context& ctx,
                                                std::string_view rel) const {
  std::shared_ptr<http::Client> client = Client;
  if (!client) client = std::make_shared<http::Client>(StopPatience);
  auto url = joinURL(BaseURL, rel);
  if (!url) return url.error();
  return client->get(ctx, *url);
}

base::Result<std::string> Fetcher::get(const base::Context& ctx, std::string_view rel,
                                       int64_t limit) const {
  auto resp = doRequest(ctx, rel);
  if (!resp) return resp.error();
  if (resp->statusCode != 200) return base::errorf("status {}", resp->status);
  std::string body;
  std::vector<char> buf(copyChunk);
  while (static_cast<int64_t>(body.size()) <= limit) {
    auto want = std::min(copyChunk, limit + 1 - static_cast<int64_t>(body.size()));
    auto got = resp->body.read(std::span<char>(buf.data(), static_cast<size_t>(want)));
    if (!got) return got.error();
    if (*got == 0) break;
    body.append(buf.data(), *got);
  }
  if (static_cast<int64_t>(body.size()) > limit) {
    return base::errorf("{} exceeds {} bytes", rel, limit);
  }
  return body;
}

base::Result<FetchedManifest> Fetcher::fetchManifest(const base::Context& ctx,
                                                     std::string_view target) const {
  if (!Keyring || Keyring->Len() == 0) return ErrNoKeyring;
  if (!validSegment(Chain)) return base::errorf("install: bad chain name {}", base::quote(Chain));
  if (!validSegment(Platform)) {
    return base::errorf("install: bad platform name {}", base::quote(Platform));
  }
  if (!validSegment(target)) {
    return base::errorf("install: bad release target {}", base::quote(target));
  }
  std::string dir = fmt::format("{}/{}/{}", Chain, target, Platform);
  auto mBytes = get(ctx, dir + "/manifest.json", maxManifestSize);
  if (!mBytes) return base::errorf("install: fetch manifest: {}", base::wrapped(mBytes.error()));
  // Only once the manifest arrived whole.
  auto sig = get(ctx, dir + "/manifest.json.sig", maxSignatureSize);
  if (!sig) {
    return base::errorf("install: fetch manifest signature: {}", base::wrapped(sig.error()));
  }
  auto m = checkManifest(Keyring.get(), Chain, Platform, *mBytes, *sig);
  if (!m) return m.error();
  return FetchedManifest{std::move(*mBytes), std::move(*sig), std::move(*m)};
}

base::Result<install::Manifest> Fetcher::Manifest(const base::Context& ctx,
                                                  std::string_view target) const {
  auto fetched = fetchManifest(ctx, target);
  if (!fetched) return fetched.error();
  return std::move(fetched->manifest);
}

base::Status Fetcher::Artifact(const base::Context& ctx, std::string_view version,
                               const std::string& dir, const Entry& a) const {
  if (!validSegment(version)) {
    return base::errorf("install: bad release version {}", base::quote(version));
  }
  return fetchArtifact(ctx, fmt::format("{}/{}/{}", Chain, version, Platform), dir, a);
}

base::Status Fetcher::fetchArtifact(const base::Context& ctx, std::string_view from,
                                    const std::string& dir, const Entry& a) const {
  if (a.Size < 0 || a.Size > maxArtifactSize) {
    return base::errorf("{}: {} declares out-of-range size {}", base::wrapped(ErrArtifactMismatch),
                        a.Name, a.Size);
  }
  if (!safeName(a.Name)) {
    return base::errorf("{}: unsafe artifact name {}", base::wrapped(ErrArtifactMismatch),
                        base::quote(a.Name));
  }
  // The response body stays open until every way out, the expansion included.
  auto resp = doRequest(ctx, fmt::format("{}/{}", from, a.Name));
  if (!resp) return base::errorf("install: fetch {}: {}", a.Name, base::wrapped(resp.error()));
  if (resp->statusCode != 200) {
    return base::errorf("install: fetch {}: status {}", a.Name, resp->status);
  }
  uint32_t mode = a.Mode != 0 ? a.Mode : defaultMode;
  std::string path = platform::joinPath(dir, a.Name);
  auto file = platform::createFile(path, mode, platform::Create::exclusive);
  if (!file) return base::errorf("install: create {}: {}", a.Name, base::wrapped(file.error()));

  platform::crypto::Sha256 digest;
  auto n = copyBody(resp->body, *file, digest, a.Size + 1);
  auto closed = file->close();
  if (!n) return base::errorf("install: download {}: {}", a.Name, base::wrapped(n.error()));
  if (!closed) return base::errorf("install: close {}: {}", a.Name, base::wrapped(closed.error()));
  if (*n != a.Size) {
    return base::errorf("{}: {} is {} bytes, manifest says {}", base::wrapped(ErrArtifactMismatch),
                        a.Name, *n, a.Size);
  }
  std::string sum = digest.hex();
  if (sum != a.SHA256) {
    return base::errorf("{}: {} sha256 {} != manifest {}", base::wrapped(ErrArtifactMismatch),
                        a.Name, sum, a.SHA256);
  }
  if (a.Name.ends_with(".zst")) return expand(path, mode);
  return {};
}

}  // namespace install
