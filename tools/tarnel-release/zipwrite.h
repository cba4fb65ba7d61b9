// A small ZIP writer for setup payloads: deflated files and stored folder entries, names with
// "/" separators, offsets counted from the archive's own first byte. Entry data streams
// through, followed by a data descriptor, so nothing is held whole in memory. No ZIP64: an
// archive stays below 4 GiB, as a signed program must.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/base/error.h"
#include "agent/base/io.h"
#include "agent/platform/platform.h"

namespace release {

class ZipWriter {
 public:
  explicit ZipWriter(base::Writer& out) : out_(out) {}

  // addFolder adds a folder entry; `name` ends with "/".
  base::Status addFolder(const std::string& name);
  // addFile adds the rest of `in`, deflated, under `name`.
  base::Status addFile(const std::string& name, platform::File& in);
  // finish writes the central directory and the end record.
  base::Status finish();

 private:
  struct Entry {
    std::string name;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint32_t compressedSize = 0;
    uint32_t size = 0;
    uint32_t attributes = 0;
    uint32_t offset = 0;
  };

  base::Status begin(Entry& e);
  base::Status put(std::string_view bytes);

  base::Writer& out_;
  uint64_t written_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace release
