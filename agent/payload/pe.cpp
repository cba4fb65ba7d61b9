// Reading the program file's PE headers, as far as the certificate table entry of the
// optional header's data directory.
#include "agent/payload/payload.h"

#include <span>

#include "agent/base/little_endian.h"

namespace payload {

namespace {

using base::le16;
using base::le32;

constexpr size_t dosHeaderLen = 64;
constexpr size_t fileHeaderLen = 20;
constexpr uint16_t magicPe32 = 0x10B;
constexpr uint16_t magicPe32Plus = 0x20B;
constexpr size_t pe32FixedLen = 96;       // optional header before the data directory
constexpr size_t pe32PlusFixedLen = 112;  // the same for PE32+
constexpr uint32_t certificateEntry = 4;

// readHeader reads all of `buf` at `off`, naming the header that was cut short.
base::Status readHeader(const platform::File& f, std::span<char> buf, uint64_t off,
                        std::string_view what) {
  auto got = f.readAt(buf, off);
  if (!got) return got.error();
  if (*got < buf.size()) return base::errorf("pe: truncated {}", what);
  return {};
}

// certificateOffset is the first field of the PE32+ optional header's certificate table
// entry, or 0 when the data directory has no such entry.
base::Result<uint32_t> certificateOffset(std::string_view opt) {
  if (opt.size() < pe32PlusFixedLen) return base::errorf("pe: optional header too short");
  uint32_t entries = le32(opt.data() + pe32PlusFixedLen - 4);
  if (entries <= certificateEntry) return 0u;
  size_t at = pe32PlusFixedLen + certificateEntry * 8;
  if (opt.size() < at + 8) return base::errorf("pe: data directory beyond the optional header");
  return le32(opt.data() + at);
}

}  // namespace

base::Result<uint64_t> archiveLimit(const platform::File& f, uint64_t size) {
  char dos[dosHeaderLen];
  auto got = f.readAt(dos, 0);
  if (!got) return got.error();
  if (*got < 2 || dos[0] != 'M' || dos[1] != 'Z') return size;
  if (*got < dosHeaderLen) return base::errorf("pe: truncated DOS header");
  uint32_t peAt = le32(dos + 0x3C);
  char nt[4 + fileHeaderLen];
  if (auto st = readHeader(f, nt, peAt, "file header"); !st) return st.error();
  if (std::string_view(nt, 4) != std::string_view("PE\0\0", 4)) {
    return base::errorf("pe: no PE signature at offset {:#x}", peAt);
  }
  std::string opt(le16(nt + 4 + 16), '\0');
  if (auto st = readHeader(f, opt, uint64_t{peAt} + 4 + fileHeaderLen, "optional header"); !st) {
    return st.error();
  }
  uint16_t magic = opt.size() >= 2 ? le16(opt.data()) : 0;
  if (magic == magicPe32) {
    if (opt.size() < pe32FixedLen) return base::errorf("pe: optional header too short");
    return size;
  }
  if (magic != magicPe32Plus) return base::errorf("pe: unknown optional header magic {:#x}", magic);
  auto cert = certificateOffset(opt);
  if (!cert) return cert.error();
  return *cert != 0 ? uint64_t{*cert} : size;
}

}  // namespace payload
