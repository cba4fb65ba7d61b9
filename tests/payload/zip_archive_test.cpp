// Finding and opening the archive below the program file's limit: the end record, the
// archive's base, ZIP64 records and malformed central directories.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "agent/base/little_endian.h"
#include "agent/payload/payload.h"
#include "payload_fixture.h"
#include "support/zip_builder.h"

namespace {

using payloadtest::Payload;
using payloadtest::Unpack;
using testsupport::makeZip;
using testsupport::ZipEntry;

INSTANTIATE_TEST_SUITE_P(Workers, Unpack, payloadtest::workerCounts, payloadtest::workersName);

std::vector<std::string> names(const payload::Archive& z) {
  std::vector<std::string> out;
  for (const auto& e : z.entries) out.push_back(e.name);
  return out;
}

TEST_F(Payload, EndRecordMustBeginWithinTheLast66560BytesBelowTheLimit) {
  std::string zip = makeZip({{.name = "a.txt", .data = "alpha"}});
  struct Case {
    size_t trailing;
    bool opens;
  } cases[] = {
      {0, true},     {7, true},     {1001, true},   {1003, true},
      {60000, true}, {66538, true}, {66539, false},
  };
  for (const auto& c : cases) {
    auto z = openBytes(std::string(3000, 'p') + zip + std::string(c.trailing, '\0'));
    EXPECT_EQ(z.has_value(), c.opens) << c.trailing;
    if (!z) {
      EXPECT_EQ(z.error().message(), "this program carries no install (zip: not a valid zip file)");
      EXPECT_TRUE(base::is(z.error(), payload::errZipFormat));
    }
  }
}

TEST_F(Payload, EndRecordWhoseCommentRunsPastTheLimitIsNotFallenBackFrom) {
  std::string zip = makeZip({{.name = "a.txt", .data = "alpha"}}, {.comment = "hello"});
  ASSERT_TRUE(openBytes(zip));
  // The comment may reach the limit exactly, but not beyond it.
  std::string cut = zip.substr(0, zip.size() - 1);
  EXPECT_FALSE(openBytes(cut));
  // A stray signature after a good archive, whose comment cannot fit, hides the good one.
  std::string stray = testsupport::endRecord(0, 0, 0);
  base::storeLittleEndian(stray.data() + stray.size() - 2, 500, 2);  // the comment's length
  EXPECT_FALSE(openBytes(zip + stray));
  // One whose comment fits is taken as the end record: here, of an empty archive.
  auto z = openBytes(zip + testsupport::endRecord(0, 0, 0));
  ASSERT_TRUE(z) << z.error().message();
  EXPECT_TRUE(z->entries.empty());
}

TEST_P(Unpack, OffsetsFromTheArchiveOrFromTheFileStartBothOpen) {
  std::vector<ZipEntry> entries{{.name = "one", .data = "first"},
                                {.name = "d/two", .data = "second"}};
  std::string prefix(5000, 'x');
  for (bool fromFile : {false, true}) {
    std::string zip = makeZip(entries, {.offsetBase = fromFile ? prefix.size() : 0});
    auto z = openBytes(prefix + zip);
    ASSERT_TRUE(z) << z.error().message();
    EXPECT_EQ(z->base, fromFile ? 0 : 5000);
    EXPECT_EQ(names(*z), (std::vector<std::string>{"one", "d/two"}));
    ASSERT_TRUE(extract(*z, unpacked));
    EXPECT_EQ(content("d/two"), "second");
  }
}

// With bytes between the central directory and the end record, the base found from the end
// record is wrong; stored offsets that count from the file's start still open.
TEST_P(Unpack, FileOffsetsWinWhenTheDirectoryDoesNotEndAtTheEndRecord) {
  std::string prefix(5000, 'x');
  std::vector<ZipEntry> entries{{.name = "one", .data = "first"}};
  std::string fromFile =
      makeZip(entries, {.offsetBase = prefix.size(), .gap = std::string(76, 'g')});
  auto z = openBytes(prefix + fromFile);
  ASSERT_TRUE(z) << z.error().message();
  EXPECT_EQ(z->base, 0);
  ASSERT_TRUE(extract(*z, unpacked));
  EXPECT_EQ(content("one"), "first");
  EXPECT_FALSE(openBytes(prefix + makeZip(entries, {.gap = std::string(76, 'g')})));
}

TEST_F(Payload, MalformedDirectoriesDoNotOpen) {
  std::vector<ZipEntry> two{{.name = "a", .data = "1"}, {.name = "b", .data = "2"}};
  std::string good = makeZip(two);
  // The stored central directory size reaches before the file's start.
  std::string tooBig = good;
  base::storeLittleEndian(tooBig.data() + tooBig.size() - 10, good.size() * 2, 4);
  std::string wrongCount = makeZip(two, {.records = 3});
  // A damaged second central header ends the directory early: one header, two expected.
  std::string damaged = good;
  damaged[damaged.find("PK\x01\x02", damaged.find("PK\x01\x02") + 1) + 3] = 9;
  for (const std::string& zip : {tooBig, wrongCount, damaged}) {
    auto z = openBytes("prefix" + zip);
    ASSERT_FALSE(z);
    EXPECT_TRUE(base::is(z.error(), payload::errZipFormat)) << z.error().message();
  }
}

TEST_F(Payload, EntryCountIsComparedModulo65536) {
  std::vector<ZipEntry> many(65537);
  for (size_t i = 0; i < many.size(); i++) {
    many[i] = {.name = std::to_string(i), .data = "", .method = 0};
  }
  auto z = openBytes(makeZip(many, {.records = 1}));
  ASSERT_TRUE(z) << z.error().message();
  EXPECT_EQ(z->entries.size(), 65537u);
  EXPECT_FALSE(openBytes(makeZip(many, {.records = 2})));
}

TEST_P(Unpack, Zip64RecordsAndExtraFieldsAreRead) {
  std::vector<ZipEntry> entries{{.name = "big", .data = std::string(70000, 'z')},
                                {.name = "small", .data = "s", .method = 0}};
  std::string prefix(4096, 'q');
  // An extensible data sector that holds a record's signature must not be taken for it.
  std::string sector = "\x01\x00\x0c\x00PK\x06\x06" + std::string(8, '\0');
  for (auto [fromFile, data] : std::vector<std::pair<bool, std::string>>{
           {false, ""}, {true, ""}, {false, sector}, {true, sector}}) {
    std::string zip = makeZip(
        entries, {.offsetBase = fromFile ? prefix.size() : 0, .zip64 = true, .end64Data = data});
    auto z = openBytes(prefix + zip);
    ASSERT_TRUE(z) << fromFile << " " << data.size() << ": " << z.error().message();
    ASSERT_EQ(z->entries.size(), 2u);
    EXPECT_EQ(z->entries[0].size, 70000u);
    EXPECT_EQ(z->entries[1].localHeader,
              z->entries[0].localHeader + 30 + 3 + 20 + z->entries[0].compressedSize);
    ASSERT_TRUE(extract(*z, unpacked));
    EXPECT_EQ(content("big"), entries[0].data);
    EXPECT_EQ(content("small"), "s");
  }
}

TEST_F(Payload, FileWithoutPayloadCarriesNoInstall) {
  for (std::string program : {std::string(),
                              std::string("\x7f"
                                          "ELF"),
                              std::string(70000, 'e')}) {
    auto z = openBytes(program);
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error().message(), "this program carries no install (zip: not a valid zip file)");
  }
}

}  // namespace
