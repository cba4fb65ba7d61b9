/*
 * Builds small PE images byte by byte at fixed offsets, and can append a certificate table as
 * signing does. peImage starts from 0x400 zero bytes and stores the header fields little-endian
 * over them; signedProgram then adds padding and the table and records where the table lies.
 */
#include "support/pe_builder.h"

#include "agent/base/little_endian.h"
#include "support/zip_builder.h"

namespace testsupport {

namespace {

constexpr size_t pe32FixedLen = 96;       // optional header before the data directory
constexpr size_t pe32PlusFixedLen = 112;  // the same for PE32+
constexpr uint32_t certificateEntry = 4;

void store(std::string& image, size_t at, uint64_t v, size_t width) {
  base::storeLittleEndian(image.data() + at, v, width);
}

}  // namespace

std::string peImage(uint16_t magic, uint32_t directories) {
  std::string image(0x400, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  store(image, 0x3C, peSignatureAt, 4);
  size_t fixed = magic == pe32PlusMagic ? pe32PlusFixedLen : pe32FixedLen;
  // Each directory entry takes 8 bytes: PE32+ with 16 entries gives 112 + 128 = 240, so the header
  // ends at 0x98 + 0xF0 = 0x188, before the section at 0x200. More than 31 entries would run into
  // the section bytes.
  size_t optionalSize = fixed + directories * 8;
  image.replace(peSignatureAt, 4, "PE\0\0", 4);
  store(image, peSignatureAt + 4, 0x8664, 2);  // machine: x64
  store(image, peSignatureAt + 6, 1, 2);       // sections
  store(image, optionalHeaderSizeAt, optionalSize, 2);
  store(image, optionalHeaderSizeAt + 2, 0x22, 2);  // executable, large addresses
  store(image, optionalHeaderAt, magic, 2);
  // The entry count is the last 4-byte field of the fixed part, just before the directory.
  store(image, optionalHeaderAt + fixed - 4, directories, 4);
  for (size_t i = peSectionAt; i < image.size(); i++) image[i] = static_cast<char>(i * 7);
  return image;
}

void setCertificateEntry(std::string& image, uint32_t offset, uint32_t size) {
  // For PE32+ this is 152 + 112 + 4 * 8 = 296. A PE32 image has its directory 16 bytes earlier, so
  // this would hit the wrong entry there.
  size_t entry = optionalHeaderAt + pe32PlusFixedLen + certificateEntry * 8;
  store(image, entry, offset, 4);
  store(image, entry + 4, size, 4);
}

std::string certificateTable() {
  std::string body = std::string(40, '\x30') + endRecord(7, 99, 0) + std::string(30, '\x5A');
  std::string table;
  base::appendLittleEndian(table, 8 + body.size(), 4);  // its length, these fields included
  base::appendLittleEndian(table, 0x0200, 2);           // revision 2.0
  base::appendLittleEndian(table, 2, 2);                // PKCS #7 signed data
  return table + body;
}

std::string signedProgram(std::string program, size_t pad) {
  std::string table = certificateTable();
  program.append(pad, '\0');
  // The padding must already be in place, since the size of the program at this point is the
  // table's file offset.
  setCertificateEntry(program, static_cast<uint32_t>(program.size()),
                      static_cast<uint32_t>(table.size()));
  return program + table;
}

std::string signedProgram(std::string program) {
  // The outer % 8 turns a full 8 into 0: 1024 bytes need no padding, 1027 need 5.
  size_t pad = (8 - program.size() % 8) % 8;
  return signedProgram(std::move(program), pad);
}

}  // namespace testsupport
