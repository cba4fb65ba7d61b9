// The program file's headers: where the certificate table of a signed program begins, which
// is where its payload must end, and the headers that cannot be read.
#include <gtest/gtest.h>

#include <string>

#include "agent/base/little_endian.h"
#include "agent/payload/payload.h"
#include "payload_fixture.h"
#include "support/pe_builder.h"
#include "support/zip_builder.h"

namespace {

using payloadtest::Payload;
using payloadtest::Unpack;
using testsupport::certificateTable;
using testsupport::makeZip;
using testsupport::optionalHeaderAt;
using testsupport::pe32Magic;
using testsupport::pe32PlusMagic;
using testsupport::peImage;

// The Unpack test here runs once per value in workerCounts, while the Payload tests, plain TEST_F,
// run once each.
INSTANTIATE_TEST_SUITE_P(Workers, Unpack, payloadtest::workerCounts, payloadtest::workersName);

// The pads 0 to 7 cover each remainder modulo 8, as a certificate table starts on an 8-byte
// boundary. The table ends the program, so the limit is the file size less the table's size.
TEST_P(Unpack, SignedProgramsPayloadEndsBeforeTheCertificateTable) {
  std::string zip = makeZip({{.name = "keyring.pem", .data = "-----BEGIN PUBLIC KEY-----\n"}});
  for (size_t pad = 0; pad < 8; pad++) {
    std::string program = testsupport::signedProgram(peImage() + zip, pad);
    auto z = openBytes(program);
    ASSERT_TRUE(z) << pad << ": " << z.error().message();
    EXPECT_EQ(z->limit, program.size() - certificateTable().size());
    // The zip's offsets count from its own first byte, so base makes up for the image in front of
    // it.
    EXPECT_EQ(z->base, static_cast<int64_t>(peImage().size()));
    ASSERT_TRUE(extract(*z, unpacked));
    EXPECT_EQ(content("keyring.pem"), "-----BEGIN PUBLIC KEY-----\n");
  }
}

TEST_F(Payload, UnsignedOrThirtyTwoBitProgramsLimitIsTheWholeFile) {
  std::string zip = makeZip({{.name = "a", .data = "x"}});
  // Directories start at byte 96 of a 32-bit optional header and take 8 bytes each, so 96 + 32 is
  // entry 4, the certificate table's.
  std::string pe32 = peImage(pe32Magic);
  // Where a PE32+ image's certificate table entry would be; ignored in a 32-bit optional header.
  base::storeLittleEndian(pe32.data() + optionalHeaderAt + 96 + 32, 100, 4);
  // Four directories are entries 0 to 3, so entry 4 is just missing, which counts as unsigned and
  // not as an error.
  std::string fewDirectories = peImage(pe32PlusMagic, 4);
  for (const std::string& img : {peImage(), pe32, fewDirectories}) {
    auto z = openBytes(img + zip);
    ASSERT_TRUE(z) << z.error().message();
    EXPECT_EQ(z->limit, img.size() + zip.size());
  }
}

TEST_F(Payload, ArchiveAppendedAfterSigningLiesPastTheLimit) {
  std::string img = peImage();
  std::string table = certificateTable();
  // The entry holds a file offset, not a memory address, so img.size() is right only while the
  // table directly follows the image. It must be set before img is copied into the joined string
  // below.
  testsupport::setCertificateEntry(img, static_cast<uint32_t>(img.size()),
                                   static_cast<uint32_t>(table.size()));
  auto z = openBytes(img + table + makeZip({{.name = "a", .data = "x"}}));
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().message(), "this program carries no install (zip: not a valid zip file)");
}

TEST_F(Payload, BrokenProgramHeadersAreReported) {
  std::string zip = makeZip({{.name = "a", .data = "x"}});
  // Each call bends one field of a fresh image, so every case has a single fault.
  auto bent = [](size_t at, uint64_t v, size_t width) {
    std::string img = peImage();
    base::storeLittleEndian(img.data() + at, v, width);
    return img;
  };
  std::string badSignature = peImage();
  badSignature[testsupport::peSignatureAt + 1] = 'X';
  // A size of 100 is less than the 112 fixed bytes of a PE32+ header. A size of 112 + 32 = 144 has
  // room for entries 0 to 3 but ends where entry 4 begins. The offset 0x7FFFFFF0 plus 24 bytes of
  // signature and file header is 0x80000008, too big for a signed 32-bit sum.
  struct Case {
    std::string program, cause;
  } cases[] = {
      {badSignature + zip, "pe: no PE signature at offset 0x80"},
      {bent(optionalHeaderAt, 0x107, 2) + zip, "pe: unknown optional header magic 0x107"},
      {bent(testsupport::optionalHeaderSizeAt, 100, 2) + zip, "pe: optional header too short"},
      {bent(testsupport::optionalHeaderSizeAt, 112 + 32, 2) + zip,
       "pe: data directory beyond the optional header"},
      {bent(0x3C, 0x7FFFFFF0, 4) + zip, "pe: truncated file header"},  // e_lfanew past the end
      {"MZ" + std::string(10, '\0'), "pe: truncated DOS header"},
  };
  for (const auto& c : cases) {
    auto z = openBytes(c.program);
    ASSERT_FALSE(z) << c.cause;
    EXPECT_EQ(z.error().message(), "reading the program's header: " + c.cause);
  }
}

}  // namespace
