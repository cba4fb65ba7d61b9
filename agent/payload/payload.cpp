// Finding the payload in the program file and unpacking its entries under a directory.
#include "agent/payload/payload.h"

#include <algorithm>

#include "agent/base/path.h"
#include "agent/base/quote.h"
#include "agent/payload/zip_format.h"

namespace setup {

namespace {

// Target is where an entry goes: its own path and its parent directory.
struct Target {
  std::string path;
  std::string parent;
};

// targetOf places the cleaned Windows-style relative name `rel` under `dir`, written with the
// platform's separator.
Target targetOf(const std::string& dir, std::string rel) {
  if (rel == ".") return {dir, dir};
  std::replace(rel.begin(), rel.end(), '\\', platform::separator);
  size_t cut = rel.rfind(platform::separator);
  std::string parent = cut == std::string::npos ? dir : platform::joinPath(dir, rel.substr(0, cut));
  return {platform::joinPath(dir, rel), std::move(parent)};
}

base::Status extractEntry(const Archive& z, const ZipEntry& e, const std::string& dir,
                          Buffers& buffers) {
  std::string name = e.name;
  std::replace(name.begin(), name.end(), '/', '\\');
  if (!isLocalName(name)) {
    return base::errorf("the payload's {} is not a path inside it", base::quote(e.name));
  }
  Target target = targetOf(dir, base::cleanWindows(name));
  if (isDirectoryEntry(e)) return platform::makeDirs(target.path);
  if (auto made = platform::makeDirs(target.parent); !made) return made;
  if (auto st = extractFile(z, e, target.path, buffers); !st) {
    return base::errorf("unpacking {}: {}", e.name, base::wrapped(st.error()));
  }
  return {};
}

}  // namespace

bool isDirectoryEntry(const ZipEntry& e) {
  using namespace zip;
  if (e.name.ends_with('/')) return true;
  switch (e.creator) {
    case creatorDos:
    case creatorNtfs:
    case creatorVfat:
      return (e.externalAttrs & dosDirectory) != 0;
    case creatorUnix:
    case creatorMac:
      return ((e.externalAttrs >> 16) & unixTypeMask) == unixDirectory;
    default:
      return false;
  }
}

base::Result<Archive> payload(const platform::File& f, uint64_t size) {
  auto end = windowEnd(f, size);
  if (!end) return base::errorf("reading the program's header: {}", base::wrapped(end.error()));
  auto z = openZip(f, *end);
  if (!z) return base::errorf("this program carries no install ({})", base::wrapped(z.error()));
  return z;
}

base::Status extract(const Archive& z, const std::string& dir) {
  Buffers buffers;
  for (const ZipEntry& e : z.entries) {
    if (auto st = extractEntry(z, e, dir, buffers); !st) return st;
  }
  return {};
}

}  // namespace setup
