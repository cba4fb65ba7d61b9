/*
 * Reads a release folder back from disk and puts version strings in order. Folder names and sizes
 * are bounded by the limits and names from agent/install, the same ones the fetcher uses. Listings
 * are sorted as plain text, so a caller that needs version order passes the names through
 * parseVersion and then compareVersions. The comparison relies on what parsing has already
 * refused, such as numeric identifiers with leading zeros.
 */
#include "tools/tarnel-release/release_tree.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <tuple>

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
  // Asking for one byte more than the limit tells a file of exactly `limit` bytes, which passes,
  // from a longer one, without reading the rest of it.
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
  // Only a missing manifest counts as nothing published; once it exists, a signature that cannot
  // be read is an error.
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
  // The error_code forms keep the iterator from throwing; an error ends the loop with the names
  // gathered so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified, so sorting makes the result repeatable. It is byte order:
  // "1.10.0" comes before "1.9.0".
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> servedArtifacts(const std::string& dir) {
  std::vector<std::string> names;
  for (std::string& name : folderNames(dir)) {
    std::error_code ec;
    if (name.starts_with('.') || install::notArtifacts.contains(name)) continue;
    // This follows links, so a link to a regular file is listed; folders and names whose status
    // cannot be read are skipped.
    if (!fs::is_regular_file(fs::path(dir) / name, ec)) continue;
    names.push_back(std::move(name));
  }
  return names;
}

namespace {

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// splitIdentifiers splits dot-separated identifiers of ASCII letters, digits and "-"; nothing
// when one is empty or holds anything else.
std::optional<std::vector<std::string>> splitIdentifiers(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    size_t dot = text.find('.');
    // Without a further dot, `dot` is npos and the part is all that remains. "rc.1" gives "rc" and
    // "1", while "rc." fails on the empty part after its dot.
    std::string_view part = text.substr(0, dot);
    bool ok = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
    });
    if (!ok) return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

// numberOf reads a numeric identifier, which has no leading zero.
std::optional<uint64_t> numberOf(std::string_view s) {
  if (!isDigits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t n = 0;
  // from_chars reports a value above 18446744073709551615 as out of range, so such a number is
  // refused instead of wrapping.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::strong_ordering compareIdentifiers(const std::string& a, const std::string& b) {
  bool numA = isDigits(a), numB = isDigits(b);
  if (numA != numB) return numA ? std::strong_ordering::less : std::strong_ordering::greater;
  // Numeric identifiers have no leading zeros, so the longer is the larger.
  if (numA && a.size() != b.size()) return a.size() <=> b.size();
  // Numbers of equal length order the same as text as by value, so "2" precedes "10" by length
  // above and "10" precedes "12" here. Other identifiers compare by ASCII, capitals before small
  // letters.
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<Version> parseVersion(std::string_view text) {
  // The build metadata is cut off first because it may hold a "-" of its own, as in "1.4.2+b-7",
  // which would otherwise be taken for the start of a pre-release. Its characters are checked, but
  // leading zeros are allowed there.
  size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    if (!splitIdentifiers(text.substr(plus + 1))) return std::nullopt;
    text = text.substr(0, plus);
  }
  Version v;
  // The first "-" starts the pre-release; later ones belong to its identifiers. "1.5.0-rc.1+b7"
  // leaves "rc.1" here and "1.5.0" as the core.
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = splitIdentifiers(text.substr(dash + 1));
    if (!pre) return std::nullopt;
    for (const std::string& id : *pre) {
      // Refuses "rc.01" and numbers beyond 64 bits; compareIdentifiers depends on the absence of
      // leading zeros.
      if (isDigits(id) && !numberOf(id)) return std::nullopt;
    }
    v.preRelease = std::move(*pre);
    text = text.substr(0, dash);
  }
  auto core = splitIdentifiers(text);
  // "1.4" fails on the count, and "1.x.2" fails in numberOf below.
  if (!core || core->size() != 3) return std::nullopt;
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; i++) {
    auto n = numberOf((*core)[i]);
    if (!n) return std::nullopt;
    *fields[i] = *n;
  }
  return v;
}

std::strong_ordering compareVersions(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
      c != 0) {
    return c;
  }
  // A release comes after its pre-releases.
  if (a.preRelease.empty() != b.preRelease.empty()) {
    return a.preRelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  size_t n = std::min(a.preRelease.size(), b.preRelease.size());
  for (size_t i = 0; i < n; i++) {
    if (auto c = compareIdentifiers(a.preRelease[i], b.preRelease[i]); c != 0) return c;
  }
  // When all shared identifiers are equal, the shorter list comes first: "1.5.0-rc" precedes
  // "1.5.0-rc.1". Versions that differ only in build metadata compare equal.
  return a.preRelease.size() <=> b.preRelease.size();
}

}  // namespace release
