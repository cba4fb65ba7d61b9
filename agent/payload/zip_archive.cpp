// Opening a ZIP archive that ends below a limit in a file: the end record found from the
// limit, ZIP64 records, the archive's base, and the central directory.
#include "agent/payload/payload.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "agent/base/little_endian.h"
#include "agent/payload/internal/bounded_read.h"
#include "agent/payload/zip_format.h"

namespace payload {

namespace {

using base::le16;
using base::le32;
using base::le64;

using namespace zip;
using internal::readBelow;

// How far before the limit the end record is looked for: first where writers put it,
// then as far as its comment may reach.
constexpr uint64_t nearScan = 1024;
constexpr uint64_t farScan = 65 * 1024;

// Directory is what the end records say of the central directory.
struct Directory {
  uint64_t records = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
  uint64_t endPos = 0;  // where the (ZIP64) end record begins
};

// Cursor reads the file below the limit sequentially through a buffer.
class Cursor {
 public:
  Cursor(const platform::File& f, uint64_t end, uint64_t pos) : f_(f), end_(end), pos_(pos) {}

  base::Status read(std::span<char> out) {
    while (!out.empty()) {
      if (pos_ < start_ || pos_ >= start_ + have_) {
        if (auto st = fill(); !st) return st;
      }
      size_t at = pos_ - start_;
      size_t n = std::min(out.size(), have_ - at);
      std::copy_n(buf_.data() + at, n, out.data());
      out = out.subspan(n);
      pos_ += n;
    }
    return {};
  }

  void skip(uint64_t n) { pos_ += n; }

 private:
  base::Status fill() {
    if (pos_ >= end_) return errZipTruncated;
    buf_.resize(64 * 1024);
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf_.size(), end_ - pos_));
    auto got = f_.readAt(std::span(buf_.data(), want), pos_);
    if (!got) return got.error();
    if (*got == 0) return errZipTruncated;
    start_ = pos_;
    have_ = *got;
    return {};
  }

  const platform::File& f_;
  uint64_t end_;
  uint64_t pos_;
  std::vector<char> buf_;
  uint64_t start_ = 0;
  size_t have_ = 0;
};

// findEndInBlock is the position in `b` of the end record nearest its end, or nothing when
// there is none or that record's comment would run past the block.
std::optional<size_t> findEndInBlock(std::string_view b) {
  if (b.size() < endLen) return std::nullopt;
  for (size_t i = b.size() - endLen + 1; i-- > 0;) {
    if (le32(b.data() + i) != endSignature) continue;
    size_t comment = le16(b.data() + i + endLen - 2);
    if (i + endLen + comment > b.size()) return std::nullopt;
    return i;
  }
  return std::nullopt;
}

// findEnd is the file offset of the end record: searched in the last 1,024 bytes below the limit,
// then in its last 66,560.
base::Result<uint64_t> findEnd(const platform::File& f, uint64_t end) {
  uint64_t n = std::min(farScan, end);
  std::string block(static_cast<size_t>(n), '\0');
  if (auto st = readBelow(f, end, block, end - n); !st) return st.error();
  size_t nearStart = block.size() - static_cast<size_t>(std::min(nearScan, n));
  if (auto i = findEndInBlock(std::string_view(block).substr(nearStart))) {
    return end - n + nearStart + *i;
  }
  if (auto i = findEndInBlock(block)) return end - n + *i;
  return errZipFormat;
}

// endsAtLocator tells whether a ZIP64 end record stands at `pos` in `before`, the bytes that
// precede the locator, and runs exactly to the locator, whatever its extensible data's length.
bool endsAtLocator(std::string_view before, size_t pos) {
  return before.size() - pos >= end64Len && le32(before.data() + pos) == end64Signature &&
         le64(before.data() + pos + 4) == before.size() - pos - 12;
}

// findEnd64 is the position of the ZIP64 end record that the locator at `locatorPos` names.
// Its stored offset counts from the archive's first byte, which is not known yet: the record
// is taken where the offset puts it when counted from the file's start, or else as the one
// nearest the locator in the 66,560 bytes before it that runs exactly to the locator.
base::Result<uint64_t> findEnd64(const platform::File& f, uint64_t end, uint64_t locatorPos,
                                 uint64_t stored) {
  uint64_t n = std::min(farScan, locatorPos);
  std::string before(static_cast<size_t>(n), '\0');
  if (auto st = readBelow(f, end, before, locatorPos - n); !st) return st.error();
  uint64_t first = locatorPos - n;
  if (stored >= first && stored < locatorPos && endsAtLocator(before, stored - first)) {
    return stored;
  }
  for (size_t i = before.size(); i-- > 0;) {
    if (endsAtLocator(before, i)) return first + i;
  }
  return errZipFormat;
}

// readEnd64 replaces the saturated fields of `d` by those of the ZIP64 end record, when a
// locator stands directly before the end record.
base::Status readEnd64(const platform::File& f, uint64_t end, Directory& d) {
  if (d.endPos < locatorLen) return {};
  uint64_t locatorPos = d.endPos - locatorLen;
  char loc[locatorLen];
  if (auto st = readBelow(f, end, loc, locatorPos); !st) return st;
  if (le32(loc) != locatorSignature) return {};
  auto pos = findEnd64(f, end, locatorPos, le64(loc + locatorEnd64Offset));
  if (!pos) return pos.error();
  char rec[end64Len];
  if (auto st = readBelow(f, end, rec, *pos); !st) return st;
  d.records = le64(rec + end64Records);
  d.size = le64(rec + end64DirectorySize);
  d.offset = le64(rec + end64DirectoryOffset);
  d.endPos = *pos;
  return {};
}

base::Result<Directory> readDirectoryEnd(const platform::File& f, uint64_t end) {
  auto pos = findEnd(f, end);
  if (!pos) return pos.error();
  char rec[endLen];
  if (auto st = readBelow(f, end, rec, *pos); !st) return st.error();
  Directory d{le16(rec + endRecords), le32(rec + endDirectorySize), le32(rec + endDirectoryOffset),
              *pos};
  if (d.records == max16 || d.size == max32 || d.offset == max32) {
    if (auto st = readEnd64(f, end, d); !st) return st.error();
  }
  return d;
}

// applyZip64Extra takes the saturated sizes and offset of `e` from its ZIP64 extra field.
base::Status applyZip64Extra(std::string_view extra, ZipEntry& e) {
  bool needSize = e.size == max32;
  bool needCompressed = e.compressedSize == max32;
  bool needOffset = e.localHeader == max32;
  while (extra.size() >= 4) {
    uint16_t tag = le16(extra.data());
    size_t len = le16(extra.data() + 2);
    extra.remove_prefix(4);
    if (len > extra.size()) break;
    std::string_view field = extra.substr(0, len);
    extra.remove_prefix(len);
    if (tag != zip64ExtraTag) continue;
    for (auto [need, value] :
         {std::pair{&needSize, &e.size}, std::pair{&needCompressed, &e.compressedSize},
          std::pair{&needOffset, &e.localHeader}}) {
      if (!*need) continue;
      if (field.size() < 8) return errZipFormat;
      *value = le64(field.data());
      field.remove_prefix(8);
      *need = false;
    }
  }
  // A size of exactly 2^32-1 without a ZIP64 field is plausible; the other two are not.
  if (needCompressed || needOffset) return errZipFormat;
  return {};
}

// readCentral reads the central directory header at the cursor.
base::Result<ZipEntry> readCentral(Cursor& c) {
  char h[centralLen];
  if (auto st = c.read(h); !st) return st.error();
  if (le32(h) != centralSignature) return errZipFormat;
  ZipEntry e;
  e.creator = static_cast<uint8_t>(le16(h + centralMadeBy) >> 8);
  e.flags = le16(h + centralFlags);
  e.method = le16(h + centralMethod);
  e.crc32 = le32(h + centralCrc);
  e.compressedSize = le32(h + centralCompressedSize);
  e.size = le32(h + centralSize);
  e.externalAttrs = le32(h + centralExternalAttrs);
  e.localHeader = le32(h + centralLocalHeader);
  e.name.resize(le16(h + centralNameLen));
  std::string extra(le16(h + centralExtraLen), '\0');
  if (auto st = c.read(e.name); !st) return st.error();
  if (auto st = c.read(extra); !st) return st.error();
  c.skip(le16(h + centralCommentLen));
  if (auto st = applyZip64Extra(extra, e); !st) return st.error();
  return e;
}

bool isCentralAt(const platform::File& f, uint64_t end, uint64_t pos) {
  Cursor c(f, end, pos);
  return readCentral(c).has_value();
}

// readEntries reads central directory headers from `pos` until one is not valid.
base::Result<std::vector<ZipEntry>> readEntries(const platform::File& f, uint64_t end,
                                                uint64_t pos) {
  std::vector<ZipEntry> entries;
  Cursor c(f, end, pos);
  for (;;) {
    auto e = readCentral(c);
    if (!e) {
      if (base::is(e.error(), errZipFormat) || base::is(e.error(), errZipTruncated)) break;
      return e.error();
    }
    entries.push_back(std::move(*e));
  }
  return entries;
}

}  // namespace

base::Result<Archive> openZip(const platform::File& f, uint64_t end) {
  auto d = readDirectoryEnd(f, end);
  if (!d) return d.error();
  constexpr uint64_t maxOffset = std::numeric_limits<int64_t>::max();
  // The central directory is taken to end where the end record begins.
  if (d->size > d->endPos || d->offset > maxOffset) return errZipFormat;
  uint64_t start = d->endPos - d->size;
  int64_t base = static_cast<int64_t>(start) - static_cast<int64_t>(d->offset);
  // Some writers store offsets that already count from the file's start.
  if (base > 0 && d->offset < end && isCentralAt(f, end, d->offset)) {
    base = 0;
    start = d->offset;
  }
  auto entries = readEntries(f, end, start);
  if (!entries) return entries.error();
  if (static_cast<uint16_t>(entries->size()) != static_cast<uint16_t>(d->records)) {
    return errZipFormat;
  }
  return Archive{&f, end, base, std::move(*entries)};
}

}  // namespace payload
