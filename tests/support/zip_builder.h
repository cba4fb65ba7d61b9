// Writing ZIP archives in memory for tests, byte by byte: plain archives of files, and archives
// whose every field a test can bend to what a damaged or hostile one would hold. Names are
// stored as given, hostile ones included.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/payload/zip_format.h"

namespace testsupport {

// ZipEntry is one entry as makeZip writes it: the data and what the records say of it.
struct ZipEntry {
  std::string name = {};
  std::string data = {};
  uint16_t method = payload::zip::methodDeflated;
  uint8_t creator = payload::zip::creatorUnix;  // the system whose attributes attrs holds
  uint32_t attrs = 0100644u << 16;              // external attributes: a Unix file, rw-r--r--
  bool descriptor = false;                      // flag bit 3: CRC-32 and sizes follow the data
  bool descriptorSignature = true;
  bool descriptor64 = false;                   // 8-byte sizes in the descriptor
  bool centralCrcZero = false;                 // the central directory stores CRC-32 0
  std::optional<uint32_t> crc = {};            // stored CRC-32 instead of the data's own
  std::optional<uint64_t> size = {};           // declared uncompressed size instead of the real one
  std::optional<std::string> compressed = {};  // stored data instead of the data's own
};

// ZipLayout is how makeZip lays out the archive around its entries.
struct ZipLayout {
  uint64_t offsetBase = 0;  // added to stored offsets: counted from a file's start
  bool zip64 = false;       // ZIP64 extras, saturated end record, ZIP64 end record, locator
  std::string comment = {};
  std::optional<uint64_t> records = {};  // the end record's entry count instead of the right one
  std::string gap = {};  // bytes between the central directory and the end record, without zip64
  std::string end64Data = {};  // the ZIP64 end record's extensible data sector
};

// makeZip is an archive of `entries` in their order, laid out as `layout` says.
std::string makeZip(const std::vector<ZipEntry>& entries, const ZipLayout& layout = {});

// zipOf is an archive of deflated files, name to content, in the map's order.
std::string zipOf(const std::map<std::string, std::string>& files);

// endRecord is an end of central directory record for a directory of `records` entries and
// `directorySize` bytes at `directoryOffset`, each stored in as many low bytes as its field has.
std::string endRecord(uint64_t records, uint64_t directorySize, uint64_t directoryOffset,
                      std::string_view comment = "");

// deflateRaw is `data` as a raw deflate stream, as a ZIP entry stores it.
std::string deflateRaw(std::string_view data);

}  // namespace testsupport
