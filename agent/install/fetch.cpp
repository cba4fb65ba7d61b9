#include "agent/install/fetch.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "agent/base/path.h"
#include "agent/base/quote.h"
#include "agent/install/expand.h"
#include "agent/install/internal/handoff.h"
#include "agent/platform/crypto.h"
#include "agent/platform/platform.h"

namespace install {

using internal::Handoff;

namespace {

// The body is copied through a ring of this many buffers of this size. The calling thread
// receives into one buffer while a thread of its own writes the one before to the file and then
// digests it. The ring keeps the copy's memory fixed whatever the artifact's size.
constexpr size_t ringBuffers = 4;
constexpr size_t ringBufferSize = 128 * 1024;

// fill reads from `body` until `buf` is full or the body ends, and returns how many bytes it
// read, with the read error that stopped it, if one did.
std::pair<size_t, std::optional<base::Error>> fill(base::Reader& body, std::span<char> buf) {
  size_t filled = 0;
  while (filled < buf.size()) {
    auto n = body.read(buf.subspan(filled));
    if (!n) return {filled, n.error()};
    if (*n == 0) break;
    filled += *n;
  }
  return {filled, std::nullopt};
}

// download copies at most `limit` bytes of `body` into `file` and `sha`, and returns how many
// it copied. The calling thread receives while a thread of its own writes each buffer to the
// file and then digests it. A failure is the one that writing each read at once would meet
// first: a failed write before a later failed read, and a failed read only once everything
// read before it is written. The writing thread is gone when it returns.
base::Result<uint64_t> download(base::Reader& body, platform::File& file,
                                platform::crypto::Sha256& sha, uint64_t limit) {
  Handoff sink(ringBuffers, ringBufferSize, [&file, &sha](std::string_view bytes) {
    auto written = file.write(bytes);
    if (written) sha.update(bytes);
    return written;
  });
  uint64_t done = 0;
  while (done < limit) {
    auto buf = sink.next();
    if (!buf) return buf.error();
    auto room = static_cast<size_t>(std::min<uint64_t>(buf->size(), limit - done));
    auto [n, readFailure] = fill(body, buf->first(room));
    sink.pass(n);
    done += n;
    if (readFailure) {
      if (auto written = sink.finish(); !written) return written.error();
      return *readFailure;
    }
    if (n < room) break;  // the body ended
  }
  if (auto written = sink.finish(); !written) return written.error();
  return done;
}

}  // namespace

base::Status checkArtifactName(std::string_view name) {
  if (name.empty()) return base::errorf("is empty");
  if (name.find_first_of("/\\") != std::string_view::npos) {
    return base::errorf("holds a path separator");
  }
  // A NUL cuts the URL and the file name short; no control character belongs in either.
  auto control = std::find_if(name.begin(), name.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
  if (control != name.end()) {
    return base::errorf("holds a control character (0x{:02x})",
                        static_cast<unsigned char>(*control));
  }
  if (name.size() >= 2 && name[1] == ':') return base::errorf("begins with a drive");
  if (name == "..") return base::errorf("is not a file name");
  if (name == manifestName) return base::errorf("is the name of the release's own manifest");
  return {};
}

base::Result<std::string> joinURL(std::string_view baseURL, std::string_view rel) {
  if (baseURL.empty()) return base::errorf("install: empty BaseURL");
  std::string url(baseURL);
  if (url.back() != '/') url += '/';
  url += base::cleanSlash(rel);
  return url;
}

base::Result<http::Response> Fetcher::doRequest(const base::Context& ctx,
                                                std::string_view rel) const {
  std::shared_ptr<http::Client> sender = client;
  if (!sender) sender = std::make_shared<http::Client>(stopPatience);
  auto url = joinURL(baseUrl, rel);
  if (!url) return url.error();
  return sender->get(ctx, *url);
}

base::Result<std::string> Fetcher::get(const base::Context& ctx, std::string_view rel,
                                       int64_t limit) const {
  auto resp = doRequest(ctx, rel);
  if (!resp) return resp.error();
  if (resp->statusCode != 200) return base::errorf("status {}", resp->status);
  base::StringWriter body;
  auto n = base::copy(resp->body, body, static_cast<uint64_t>(limit) + 1);
  if (!n) return n.error();
  if (*n > static_cast<uint64_t>(limit)) return base::errorf("{} exceeds {} bytes", rel, limit);
  return std::move(body.bytes);
}

base::Result<FetchedManifest> Fetcher::fetchManifest(const base::Context& ctx,
                                                     std::string_view target) const {
  if (auto keys = requireKeys(keyring.get()); !keys) return keys.error();
  if (!validSegment(chain)) return base::errorf("install: bad chain name {}", base::quote(chain));
  if (!validSegment(platform)) {
    return base::errorf("install: bad platform name {}", base::quote(platform));
  }
  if (!validSegment(target)) {
    return base::errorf("install: bad release target {}", base::quote(target));
  }
  std::string dir = releaseDir(chain, target, platform);
  auto mBytes = get(ctx, fmt::format("{}/{}", dir, manifestName), maxManifestSize);
  if (!mBytes) return base::errorf("install: fetch manifest: {}", base::wrapped(mBytes.error()));
  // Only once the manifest arrived whole.
  auto sig = get(ctx, fmt::format("{}/{}", dir, signatureName), maxSignatureSize);
  if (!sig) {
    return base::errorf("install: fetch manifest signature: {}", base::wrapped(sig.error()));
  }
  auto m = checkManifest(keyring.get(), chain, platform, *mBytes, *sig);
  if (!m) return m.error();
  return FetchedManifest{std::move(*mBytes), std::move(*sig), std::move(*m)};
}

base::Status Fetcher::fetchArtifact(const base::Context& ctx, std::string_view version,
                                    const std::string& dir, const Entry& a) const {
  if (!validSegment(version)) {
    return base::errorf("install: bad release version {}", base::quote(version));
  }
  return fetchArtifactFrom(ctx, releaseDir(chain, version, platform), dir, a);
}

base::Status checkEntry(const Entry& a) {
  if (a.size < 0 || a.size > maxArtifactSize) {
    return base::errorf("{}: {} declares out-of-range size {}", base::wrapped(errArtifactMismatch),
                        a.name, a.size);
  }
  if (!checkArtifactName(a.name)) {
    return base::errorf("{}: unsafe artifact name {}", base::wrapped(errArtifactMismatch),
                        base::quote(a.name));
  }
  return {};
}

uint32_t artifactMode(uint32_t declared) {
  if (declared == 0) return defaultMode;
  return (declared & 0200) != 0 ? 0644 : 0444;
}

base::Status receiveArtifact(base::Reader& body, const std::string& dir, const Entry& a) {
  uint32_t mode = artifactMode(a.mode);
  std::string path = platform::joinPath(dir, a.name);
  auto file = platform::createFile(path, mode, platform::Create::exclusive);
  if (!file) return base::errorf("install: create {}: {}", a.name, base::wrapped(file.error()));

  platform::crypto::Sha256 sha;
  auto n = download(body, *file, sha, static_cast<uint64_t>(a.size) + 1);
  auto closed = file->close();
  if (!n) return base::errorf("install: download {}: {}", a.name, base::wrapped(n.error()));
  if (!closed) return base::errorf("install: close {}: {}", a.name, base::wrapped(closed.error()));
  if (*n != static_cast<uint64_t>(a.size)) {
    return base::errorf("{}: {} is {} bytes, manifest says {}", base::wrapped(errArtifactMismatch),
                        a.name, *n, a.size);
  }
  std::string sum = sha.hex();
  if (sum != a.sha256) {
    return base::errorf("{}: {} sha256 {} != manifest {}", base::wrapped(errArtifactMismatch),
                        a.name, sum, a.sha256);
  }
  if (a.name.ends_with(".zst")) return expand(path, mode);
  return {};
}

base::Status Fetcher::fetchArtifactFrom(const base::Context& ctx, std::string_view from,
                                        const std::string& dir, const Entry& a) const {
  if (auto st = checkEntry(a); !st) return st;
  // The response body stays open until every way out, the expansion included.
  auto resp = doRequest(ctx, fmt::format("{}/{}", from, a.name));
  if (!resp) return base::errorf("install: fetch {}: {}", a.name, base::wrapped(resp.error()));
  if (resp->statusCode != 200) {
    return base::errorf("install: fetch {}: status {}", a.name, resp->status);
  }
  return receiveArtifact(resp->body, dir, a);
}

}  // namespace install
