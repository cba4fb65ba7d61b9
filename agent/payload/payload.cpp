// Finding the payload in the program file, and what makes an entry a directory.
#include "agent/payload/payload.h"

#include "agent/payload/zip_format.h"

namespace payload {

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
      // The upper 16 bits hold the Unix mode: external attributes 0x41ED0000 shift down to 0x41ED,
      // octal 040755, a directory.
      return ((e.externalAttrs >> 16) & unixTypeMask) == unixDirectory;
    default:
      return false;
  }
}

base::Result<Archive> carried(const platform::File& f, uint64_t size) {
  // The limit comes first because openZip looks for the end record only in the last 66,560 bytes
  // below it, which a certificate table could otherwise fill.
  auto end = archiveLimit(f, size);
  if (!end) return base::errorf("reading the program's header: {}", base::wrapped(end.error()));
  auto z = openZip(f, *end);
  if (!z) return base::errorf("this program carries no install ({})", base::wrapped(z.error()));
  return z;
}

}  // namespace payload
