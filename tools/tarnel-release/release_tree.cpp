#include "tools/tarnel-release/release_tree.h"

#include <fmt/core.h>

#include <algorithm>
#include <filesystem>

#include "agent/install/fetch.h"
#include "agent/install/manifest.h"
#include "agent/platform/platform.h"

namespace release {

namespace fs = std::filesystem;

namespace {

// readLimited reads the file `path` of at most `limit` bytes; a longer one fails as the
// fetcher fails a longer body.
base::Result<std::string> readLimited(const std::string& path, int64_t limit) {
  auto f = platform::openRead(path);
  if (!f) return f.error();
  base::StringWriter out;
  auto n = base::copy(*f, out, static_cast<uint64_t>(limit) + 1);
  if (!n) return n.error();
  if (*n > static_cast<uint64_t>(limit)) return base::errorf("{} exceeds {} bytes", path, limit);
  return std::move(out.bytes);
}

}  // namespace

std::string servedDir(std::string_view out, std::string_view chain, std::string_view middle,
                      std::string_view platform) {
  return platform::joinPath(out, install::releaseDir(chain, middle, platform));
}

base::Result<std::optional<SignedManifest>> readSignedManifest(const std::string& dir) {
  std::string manifest = platform::joinPath(dir, install::manifestName);
  if (!platform::exists(manifest)) return std::nullopt;
  auto bytes = readLimited(manifest, install::maxManifestSize);
  if (!bytes) return bytes.error();
  auto sig =
      readLimited(platform::joinPath(dir, install::signatureName), install::maxSignatureSize);
  if (!sig) return sig.error();
  return SignedManifest{std::move(*bytes), std::move(*sig)};
}

std::vector<std::string> folderNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> servedArtifacts(const std::string& dir) {
  std::vector<std::string> names;
  for (std::string& name : folderNames(dir)) {
    std::error_code ec;
    if (name.starts_with('.') || install::notArtifacts.contains(name)) continue;
    if (!fs::is_regular_file(fs::path(dir) / name, ec)) continue;
    names.push_back(std::move(name));
  }
  return names;
}

std::optional<std::vector<uint64_t>> dottedNumbers(std::string_view version) {
  std::vector<uint64_t> numbers;
  for (;;) {
    size_t dot = version.find('.');
    std::string_view part = version.substr(0, dot);
    if (part.empty() || part.size() > 18) return std::nullopt;
    uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    numbers.push_back(n);
    if (dot == std::string_view::npos) return numbers;
    version.remove_prefix(dot + 1);
  }
}

bool olderVersion(std::string_view a, std::string_view b) {
  auto x = dottedNumbers(a);
  auto y = dottedNumbers(b);
  if (!x || !y) return false;
  size_t n = std::max(x->size(), y->size());
  x->resize(n);
  y->resize(n);
  return *x < *y;
}

}  // namespace release
