#include "support/zip_builder.h"

#include <zlib.h>

#include "agent/base/little_endian.h"

namespace testsupport {

namespace zip = payload::zip;

namespace {

// Fields is a record being written: little-endian fields and byte strings, in order.
class Fields {
 public:
  Fields& u16(uint64_t v) { return put(v, 2); }
  Fields& u32(uint64_t v) { return put(v, 4); }
  Fields& u64(uint64_t v) { return put(v, 8); }
  Fields& put(uint64_t v, size_t width) {
    base::appendLittleEndian(bytes_, v, width);
    return *this;
  }
  Fields& bytes(std::string_view s) {
    bytes_ += s;
    return *this;
  }
  std::string done() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// Every entry is dated 1 January 1980, the earliest date the format holds.
constexpr uint16_t dosDate = 0x21;

uint32_t crcOf(std::string_view data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Stored is an entry as its records describe it.
struct Stored {
  std::string data;  // the bytes after the local header
  uint32_t crc;      // the CRC-32 the records declare
  uint64_t size;     // the uncompressed size they declare
  uint16_t flags;
};

Stored storedOf(const ZipEntry& e) {
  std::string data = e.compressed                      ? *e.compressed
                     : e.method == zip::methodDeflated ? deflateRaw(e.data)
                                                       : e.data;
  return {std::move(data), e.crc ? *e.crc : crcOf(e.data), e.size ? *e.size : e.data.size(),
          e.descriptor ? zip::flagDescriptor : uint16_t{0}};
}

// localRecord is the local header of `e` and its data. An entry with a descriptor leaves the
// CRC-32 and sizes to it; with ZIP64 the sizes are in the extra field.
std::string localRecord(const ZipEntry& e, const Stored& s, bool zip64) {
  std::string extra =
      zip64 ? Fields().u16(zip::zip64ExtraTag).u16(16).u64(s.size).u64(s.data.size()).done() : "";
  uint64_t compressedSize = zip64 ? zip::max32 : e.descriptor ? 0 : s.data.size();
  uint64_t size = zip64 ? zip::max32 : e.descriptor ? 0 : s.size;
  return Fields()
      .u32(zip::localSignature)
      .u16(zip64 ? 45 : 20)  // version needed to extract
      .u16(s.flags)
      .u16(e.method)
      .u16(0)  // time
      .u16(dosDate)
      .u32(e.descriptor ? 0 : s.crc)
      .u32(compressedSize)
      .u32(size)
      .u16(e.name.size())
      .u16(extra.size())
      .bytes(e.name)
      .bytes(extra)
      .bytes(s.data)
      .done();
}

std::string descriptorRecord(const ZipEntry& e, const Stored& s) {
  Fields f;
  if (e.descriptorSignature) f.u32(zip::descriptorSignature);
  size_t width = e.descriptor64 ? 8 : 4;
  return f.u32(s.crc).put(s.data.size(), width).put(s.size, width).done();
}

// centralRecord is the central directory header of `e`, whose local header is at `offset`.
std::string centralRecord(const ZipEntry& e, const Stored& s, uint64_t offset, bool zip64) {
  std::string extra = zip64 ? Fields()
                                  .u16(zip::zip64ExtraTag)
                                  .u16(24)
                                  .u64(s.size)
                                  .u64(s.data.size())
                                  .u64(offset)
                                  .done()
                            : "";
  return Fields()
      .u32(zip::centralSignature)
      .u16(e.creator << 8 | 20)  // version made by
      .u16(zip64 ? 45 : 20)      // version needed to extract
      .u16(s.flags)
      .u16(e.method)
      .u16(0)  // time
      .u16(dosDate)
      .u32(e.centralCrcZero ? 0 : s.crc)
      .u32(zip64 ? zip::max32 : s.data.size())
      .u32(zip64 ? zip::max32 : s.size)
      .u16(e.name.size())
      .u16(extra.size())
      .u16(0)  // comment length
      .u16(0)  // disk number
      .u16(0)  // internal attributes
      .u32(e.attrs)
      .u32(zip64 ? zip::max32 : offset)
      .bytes(e.name)
      .bytes(extra)
      .done();
}

// Directory is the central directory as the end records describe it.
struct Directory {
  uint64_t records, size, offset;
};

// zip64End is the ZIP64 end record, at `at`, and the locator that points to it.
std::string zip64End(const Directory& d, uint64_t at, std::string_view sector) {
  return Fields()
      .u32(zip::end64Signature)
      .u64(44 + sector.size())  // the record's size after this field
      .u16(45)                  // version made by
      .u16(45)                  // version needed to extract
      .u32(0)                   // this disk
      .u32(0)                   // the directory's disk
      .u64(d.records)           // on this disk
      .u64(d.records)
      .u64(d.size)
      .u64(d.offset)
      .bytes(sector)
      .u32(zip::locatorSignature)
      .u32(0)  // the ZIP64 end record's disk
      .u64(at)
      .u32(1)  // disks
      .done();
}

}  // namespace

std::string makeZip(const std::vector<ZipEntry>& entries, const ZipLayout& layout) {
  std::string out, central;
  for (const ZipEntry& e : entries) {
    Stored s = storedOf(e);
    uint64_t offset = out.size() + layout.offsetBase;
    out += localRecord(e, s, layout.zip64);
    if (e.descriptor) out += descriptorRecord(e, s);
    central += centralRecord(e, s, offset, layout.zip64);
  }
  Directory d{layout.records ? *layout.records : entries.size(), central.size(),
              out.size() + layout.offsetBase};
  out += central;
  if (!layout.zip64)
    return out + layout.gap + endRecord(d.records, d.size, d.offset, layout.comment);
  out += zip64End(d, out.size() + layout.offsetBase, layout.end64Data);
  return out + endRecord(zip::max16, zip::max32, zip::max32, layout.comment);
}

std::string zipOf(const std::map<std::string, std::string>& files) {
  std::vector<ZipEntry> entries;
  for (const auto& [name, content] : files) entries.push_back({.name = name, .data = content});
  return makeZip(entries);
}

std::string endRecord(uint64_t records, uint64_t directorySize, uint64_t directoryOffset,
                      std::string_view comment) {
  return Fields()
      .u32(zip::endSignature)
      .u16(0)        // this disk
      .u16(0)        // the directory's disk
      .u16(records)  // on this disk
      .u16(records)
      .u32(directorySize)
      .u32(directoryOffset)
      .u16(comment.size())
      .bytes(comment)
      .done();
}

std::string deflateRaw(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace testsupport
