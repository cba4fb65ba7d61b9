#include "tools/tarnel-release/zipwrite.h"

#include <zlib.h>

#include <limits>
#include <memory>

#include "agent/base/little_endian.h"
#include "agent/payload/zip_format.h"

namespace release {

namespace {

using namespace payload::zip;

constexpr uint16_t version20 = 20;  // made by and needed: MS-DOS attributes, deflate
// Every entry gets 1980-01-01 00:00, so that packing the same files gives the same bytes; the
// setup does not apply time stamps anyway.
constexpr uint16_t dosTime = 0;
constexpr uint16_t dosDate = (1 << 5) | 1;
constexpr size_t chunkSize = 256 * 1024;

constexpr base::Sentinel errTooLarge{
    "the payload would reach 4 GiB, more than a ZIP without ZIP64 holds"};

void put16(std::string& out, uint16_t v) {
  base::appendLittleEndian(out, v, 2);
}

void put32(std::string& out, uint32_t v) {
  base::appendLittleEndian(out, v, 4);
}

bool isAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// common is the part that local and central headers share, from "version needed" to the name
// length, with the extra field length (always 0) after it.
std::string common(uint16_t flags, uint16_t method, uint32_t crc, uint32_t compressedSize,
                   uint32_t size, size_t nameLen) {
  std::string h;
  put16(h, version20);
  put16(h, flags);
  put16(h, method);
  put16(h, dosTime);
  put16(h, dosDate);
  put32(h, crc);
  put32(h, compressedSize);
  put32(h, size);
  put16(h, static_cast<uint16_t>(nameLen));
  put16(h, 0);
  return h;
}

struct DeflateEnd {
  void operator()(z_stream* z) const { deflateEnd(z); }
};

}  // namespace

base::Status ZipWriter::put(std::string_view bytes) {
  if (auto st = out_.write(bytes); !st) return st;
  written_ += bytes.size();
  return {};
}

// begin records where `e` starts and writes its local header.
base::Status ZipWriter::begin(Entry& e) {
  if (e.name.size() > std::numeric_limits<uint16_t>::max()) {
    return base::errorf("entry name longer than 65535 bytes: {}", e.name.substr(0, 64));
  }
  if (entries_.size() + 1 >= std::numeric_limits<uint16_t>::max()) {
    return base::errorf("more than 65534 entries, more than a ZIP without ZIP64 holds");
  }
  if (written_ >= max32) return errTooLarge;
  if (!isAscii(e.name)) e.flags |= flagUtf8;
  e.offset = static_cast<uint32_t>(written_);
  std::string h;
  put32(h, localSignature);
  // With a data descriptor the local header's CRC-32 and sizes are zero; they follow the data.
  bool later = (e.flags & flagDescriptor) != 0;
  h += common(e.flags, e.method, later ? 0 : e.crc, later ? 0 : e.compressedSize,
              later ? 0 : e.size, e.name.size());
  h += e.name;
  return put(h);
}

base::Status ZipWriter::addFolder(const std::string& name) {
  Entry e;
  e.name = name;
  e.method = methodStored;
  e.attributes = dosDirectory;
  if (auto st = begin(e); !st) return st;
  entries_.push_back(std::move(e));
  return {};
}

base::Status ZipWriter::addFile(const std::string& name, platform::File& in) {
  Entry e;
  e.name = name;
  e.flags = flagDescriptor;
  e.method = methodDeflated;
  if (auto st = begin(e); !st) return st;
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return base::errorf("deflate: cannot start");
  }
  std::unique_ptr<z_stream, DeflateEnd> end(&zs);
  std::vector<char> input(chunkSize), output(chunkSize);
  uint64_t size = 0, compressed = 0;
  uLong crc = crc32(0, nullptr, 0);
  for (int flush = Z_NO_FLUSH; flush != Z_FINISH;) {
    auto n = in.read(input);
    if (!n) return n.error();
    flush = *n == 0 ? Z_FINISH : Z_NO_FLUSH;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(*n));
    size += *n;
    zs.next_in = reinterpret_cast<Bytef*>(input.data());
    zs.avail_in = static_cast<uInt>(*n);
    int rc = Z_OK;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(output.data());
      zs.avail_out = static_cast<uInt>(output.size());
      rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) return base::errorf("deflate: {}", zs.msg ? zs.msg : "failed");
      size_t made = output.size() - zs.avail_out;
      compressed += made;
      if (auto st = put(std::string_view(output.data(), made)); !st) return st;
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  if (size >= max32 || compressed >= max32) return errTooLarge;
  e.crc = static_cast<uint32_t>(crc);
  e.size = static_cast<uint32_t>(size);
  e.compressedSize = static_cast<uint32_t>(compressed);
  std::string d;
  put32(d, descriptorSignature);
  put32(d, e.crc);
  put32(d, e.compressedSize);
  put32(d, e.size);
  if (auto st = put(d); !st) return st;
  entries_.push_back(std::move(e));
  return {};
}

base::Status ZipWriter::finish() {
  uint64_t start = written_;
  for (const Entry& e : entries_) {
    std::string h;
    put32(h, centralSignature);
    put16(h, version20);  // made by MS-DOS (0), so the external attributes are DOS attributes
    h += common(e.flags, e.method, e.crc, e.compressedSize, e.size, e.name.size());
    put16(h, 0);  // comment length
    put16(h, 0);  // disk number
    put16(h, 0);  // internal attributes
    put32(h, e.attributes);
    put32(h, e.offset);
    h += e.name;
    if (auto st = put(h); !st) return st;
  }
  if (written_ >= max32) return errTooLarge;
  std::string end;
  put32(end, endSignature);
  put16(end, 0);  // this disk
  put16(end, 0);  // the central directory's disk
  put16(end, static_cast<uint16_t>(entries_.size()));
  put16(end, static_cast<uint16_t>(entries_.size()));
  put32(end, static_cast<uint32_t>(written_ - start));
  put32(end, static_cast<uint32_t>(start));
  put16(end, 0);  // comment length
  return put(end);
}

}  // namespace release
