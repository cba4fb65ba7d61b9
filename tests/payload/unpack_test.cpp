// Extraction: entry names and directories, damaged entries, cancellation, duplicates, and the
// same outcome whatever the number of workers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "agent/base/path.h"
#include "agent/base/quote.h"
#include "agent/payload/payload.h"
#include "payload_fixture.h"
#include "support/pe_builder.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace {

namespace fs = std::filesystem;
using payloadtest::Unpack;
using testsupport::deflateRaw;
using testsupport::makeZip;
using testsupport::ZipEntry;

INSTANTIATE_TEST_SUITE_P(Workers, Unpack, payloadtest::workerCounts, payloadtest::workersName);

// textOf is `n` bytes of words that deflate about as well as prose, different for each seed.
std::string textOf(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string s;
  while (s.size() < n) {
    for (size_t len = 2 + random() % 8; len > 0; len--) s += static_cast<char>('a' + random() % 26);
    s += random() % 10 == 0 ? '\n' : ' ';
  }
  s.resize(n);
  return s;
}

// tree is every file and directory under `dir`, by relative path, with each file's content.
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).generic_string();
    auto text = platform::readFile(e.path().string());
    out[rel] = e.is_directory() ? "<dir>" : text ? *text : "<" + text.error().message() + ">";
  }
  return out;
}

TEST_P(Unpack, DirectoryEntriesByTrailingSlashOrAttributes) {
  struct Case {
    ZipEntry entry;
    bool directory;
  } cases[] = {
      {{.name = "slash/", .data = "", .creator = 10, .attrs = 0}, true},
      {{.name = "dos", .data = "", .creator = 0, .attrs = 0x10}, true},
      {{.name = "ntfs", .data = "", .creator = 11, .attrs = 0x30}, true},
      {{.name = "vfat", .data = "", .creator = 14, .attrs = 0x10}, true},
      {{.name = "unix", .data = "", .creator = 3, .attrs = 040755u << 16}, true},
      {{.name = "mac", .data = "", .creator = 19, .attrs = 040700u << 16}, true},
      {{.name = "unixdosbit", .data = "", .creator = 3, .attrs = 0100644u << 16 | 0x10}, false},
      {{.name = "otheros", .data = "", .creator = 10, .attrs = 0x10 | 040755u << 16}, false},
      {{.name = "back\\", .data = "", .creator = 0, .attrs = 0}, false},
  };
  std::vector<ZipEntry> entries;
  for (const auto& c : cases) entries.push_back(c.entry);
  ASSERT_TRUE(unpack(makeZip(entries)));
  for (const auto& c : cases) {
    std::string path = unpacked + "/" + base::cleanWindows(c.entry.name);
    EXPECT_EQ(fs::is_directory(path), c.directory) << c.entry.name;
    EXPECT_EQ(fs::is_regular_file(path), !c.directory) << c.entry.name;
  }
}

TEST_P(Unpack, NamesAreCleanedAndParentsMade) {
  ASSERT_TRUE(unpack(makeZip({{.name = "a/../b", .data = "b"},
                              {.name = "x/./y//z.txt", .data = "z"},
                              {.name = "deep/er/still/f", .data = "f"},
                              {.name = "same", .data = "first"},
                              {.name = "same", .data = "later", .method = 0},
                              {.name = "w\\v", .data = "v"}})));
  EXPECT_EQ(content("b"), "b");
  EXPECT_FALSE(fs::exists(unpacked + "/a"));
  EXPECT_EQ(content("x/y/z.txt"), "z");
  EXPECT_EQ(content("deep/er/still/f"), "f");
  EXPECT_EQ(content("same"), "later");
  EXPECT_EQ(content("w/v"), "v");
}

TEST_P(Unpack, HostileNameStopsBeforeAnythingIsWrittenForIt) {
  // The last three name the folder itself as a file; the last was found by fuzz/payload.cpp.
  for (std::string hostile : {"../escape", "a/../../escape", "/abs", "C:/escape", "aux/escape",
                              "nul:stream", "x\\..\\..\\escape", ".", "a/..", "install./.."}) {
    fs::remove_all(unpacked);
    fs::create_directories(unpacked + "/inner");
    auto z = openBytes(makeZip({{.name = "first", .data = "1"},
                                {.name = hostile, .data = "bad"},
                                {.name = "after", .data = "3"}}));
    ASSERT_TRUE(z);
    auto st = extract(*z, unpacked + "/inner");
    ASSERT_FALSE(st) << hostile;
    EXPECT_EQ(st.error().message(),
              "the payload's " + base::quote(hostile) + " is not a path inside it");
    EXPECT_EQ(content("inner/first"), "1");
    EXPECT_FALSE(fs::exists(unpacked + "/inner/after"));
    EXPECT_FALSE(fs::exists(unpacked + "/escape"));
    EXPECT_FALSE(fs::exists(root + "/escape"));
  }
}

TEST_P(Unpack, ACancelledContextStopsItBeforeTheNextEntry) {
  auto z =
      openBytes(makeZip({{.name = "first", .data = "1"}, {.name = "dir/second", .data = "2"}}));
  ASSERT_TRUE(z);
  base::Context ctx;
  ctx.cancelled.store(true);
  auto st = payload::extract(*z, unpacked, workers, ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::is(st.error(), payload::errUnpackStopped)) << st.error().message();
  EXPECT_TRUE(fs::is_empty(unpacked));
}

TEST_P(Unpack, DamagedEntriesFailNamingTheEntryAndKeepEarlierOnes) {
  std::string text = "some text that deflates " + std::string(3000, 't');
  std::string deflated = deflateRaw(text);
  struct Case {
    ZipEntry bad;
    base::Error cause;
  } cases[] = {
      {{.name = "crc", .data = text, .crc = 0x1234}, payload::errZipChecksum},
      {{.name = "stored-crc", .data = text, .method = 0, .crc = 0x1234}, payload::errZipChecksum},
      {{.name = "longer", .data = text, .size = text.size() - 1}, payload::errZipFormat},
      {{.name = "stored-longer", .data = text, .method = 0, .size = 10}, payload::errZipFormat},
      {{.name = "shorter", .data = text, .size = text.size() + 1}, payload::errZipTruncated},
      {{.name = "cut-stream", .data = text, .compressed = deflated.substr(0, deflated.size() / 2)},
       payload::errZipTruncated},
      {{.name = "garbage", .data = text, .compressed = std::string(64, '\xff')},
       payload::errZipFormat},
      {{.name = "bzip2", .data = text, .method = 12}, payload::errZipAlgorithm},
      {{.name = "desc-crc",
        .data = text,
        .descriptor = true,
        .centralCrcZero = true,
        .crc = 0x1234},
       payload::errZipChecksum},
  };
  for (const auto& c : cases) {
    fs::remove_all(unpacked);
    fs::create_directory(unpacked);
    auto st =
        unpack(makeZip({{.name = "good", .data = "kept"}, c.bad, {.name = "never", .data = "x"}}));
    ASSERT_FALSE(st) << c.bad.name;
    EXPECT_TRUE(st.error().message().starts_with("unpacking " + c.bad.name + ": "))
        << st.error().message();
    EXPECT_TRUE(base::is(st.error(), c.cause)) << st.error().message();
    EXPECT_EQ(content("good"), "kept");
    EXPECT_FALSE(fs::exists(unpacked + "/never"));
  }
}

// An early entry whose failure shows only at its end (a large one, damaged near its end), and a
// later one that fails at once: the early one is reported, as when entries are unpacked one
// after another, and nothing is left of the entries after it however far other workers got.
// Large entries are decoded in one piece with few workers and streamed with many; what a
// damaged one leaves is the same either way.
TEST_P(Unpack, FirstFailingEntryInOrderIsReportedAndLaterOnesLeaveNothing) {
  std::string big = textOf(4 << 20, 1);
  std::string bigDeflated = deflateRaw(big);
  std::vector<ZipEntry> entries{{.name = "a/first", .data = "1"},
                                {.name = "a/big",
                                 .data = big,
                                 .compressed = bigDeflated.substr(0, bigDeflated.size() - 1000)}};
  for (unsigned i = 0; i < 120; i++) {
    entries.push_back({.name = fmt::format("d{}/e/f{}", i % 7, i),
                       .data = textOf(1000 + i * 300, i + 2),
                       .method = static_cast<uint16_t>(i % 4 == 0 ? 0 : 8)});
  }
  size_t late = entries.size();
  entries.push_back({.name = "late", .data = "x", .compressed = std::string(64, '\xff')});
  entries.push_back({.name = "after/late", .data = "never"});

  auto st = unpack(makeZip(entries));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unpacking a/big: zip: unexpected end of data");
  std::map<std::string, std::string> got = tree(unpacked);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got["a"], "<dir>");
  EXPECT_EQ(got["a/first"], "1");
  EXPECT_LT(got["a/big"].size(), big.size());
  EXPECT_TRUE(big.starts_with(got["a/big"]));

  // The same archive unpacked one entry after another leaves the same.
  testsupport::TempDir oneByOne("payload-one-");
  auto z = openBytes(makeZip(entries));
  ASSERT_TRUE(z);
  auto alone = payload::extract(*z, oneByOne.path(), 1);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().message(), st.error().message());
  EXPECT_TRUE(tree(oneByOne.path()) == got);

  // With the large entry whole, the late one is the first to fail; every entry before it stays.
  entries[1].compressed.reset();
  fs::remove_all(unpacked);
  fs::create_directory(unpacked);
  st = unpack(makeZip(entries));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unpacking late: zip: corrupt deflate data (invalid block type)");
  EXPECT_TRUE(base::is(st.error(), payload::errZipFormat));
  got = tree(unpacked);
  for (size_t i = 0; i < late; i++) EXPECT_EQ(got[entries[i].name], entries[i].data) << i;
  EXPECT_EQ(got["late"], "");
  EXPECT_FALSE(fs::exists(unpacked + "/after"));
  EXPECT_EQ(got.size(), late + 1 + 1 + 7 * 2);  // files, late, a, d0..d6 with their e
}

// A hostile name after an early damaged entry: the damaged entry is reported, and the
// directories made for the entries between them are gone again.
TEST_P(Unpack, EarlierDamageWinsOverALaterHostileName) {
  std::string big = textOf(3 << 20, 9);
  std::vector<ZipEntry> entries{{.name = "big", .data = big, .crc = 0x1234}};
  for (unsigned i = 0; i < 40; i++) {
    entries.push_back({.name = "new" + std::to_string(i) + "/deep/f", .data = textOf(5000, i)});
  }
  entries.push_back({.name = "../escape", .data = "bad"});
  auto st = unpack(makeZip(entries));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unpacking big: zip: checksum error");
  std::map<std::string, std::string> got = tree(unpacked);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got["big"] == big);
  EXPECT_FALSE(fs::exists(root + "/escape"));

  entries[0].crc.reset();
  fs::remove_all(unpacked);
  fs::create_directory(unpacked);
  st = unpack(makeZip(entries));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the payload's \"../escape\" is not a path inside it");
  EXPECT_EQ(tree(unpacked).size(), 1u + 40 * 3);
}

// Many entries sharing a few names, large slow ones and small quick ones mixed, stored and
// deflated: the last of each name wins, as when entries are unpacked one after another. A
// damaged last copy leaves what it wrote, not an earlier copy that was still being written.
TEST_P(Unpack, LaterDuplicatesWinUnderManyWorkers) {
  std::vector<ZipEntry> entries;
  std::map<std::string, std::string> want;
  for (unsigned i = 0; i < 48; i++) {
    std::string name = "dup/" + std::to_string(i % 4);
    std::string data = "copy " + std::to_string(i) + " " +
                       textOf(i % 8 == 0 || i >= 40 ? 1 << 20 : 100 + i * 7, i);
    if (i >= 44) data.resize(10 + i);  // the last copy of each name is a small one
    uint16_t method = i % 3 == 0 ? 0 : 8;
    entries.push_back({.name = name,
                       .data = data,
                       .method = method,
                       .compressed = method == 0 ? data : deflateRaw(data)});
    want[name] = data;
  }
  ASSERT_TRUE(unpack(makeZip(entries)));
  std::map<std::string, std::string> got = tree(unpacked);
  EXPECT_EQ(got.size(), want.size() + 1);
  for (const auto& [name, data] : want) EXPECT_EQ(got[name], data) << name;

  entries.push_back({.name = "dup/1", .data = "x", .compressed = std::string(8, '\xff')});
  fs::remove_all(unpacked);
  fs::create_directory(unpacked);
  auto st = unpack(makeZip(entries));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("unpacking dup/1: ")) << st.error().message();
  EXPECT_EQ(content("dup/1"), "");
  EXPECT_EQ(content("dup/0"), want["dup/0"]);
}

TEST_P(Unpack, CrcComesFromTheDescriptorOnlyWhenTheCentralOneIsZero) {
  std::string text(5000, 'd');
  std::vector<ZipEntry> good{
      {.name = "sig", .data = text, .descriptor = true, .centralCrcZero = true},
      {.name = "nosig",
       .data = text,
       .descriptor = true,
       .descriptorSignature = false,
       .centralCrcZero = true},
      {.name = "sig64",
       .data = text,
       .descriptor = true,
       .descriptor64 = true,
       .centralCrcZero = true},
      // Zero in the central directory and no descriptor: nothing to compare with.
      {.name = "nocheck", .data = text, .centralCrcZero = true},
      // The central CRC-32 is the one compared even when a descriptor follows.
      {.name = "central", .data = text, .descriptor = true},
  };
  ASSERT_TRUE(unpack(makeZip(good)));
  for (const auto& e : good) EXPECT_EQ(content(e.name), text) << e.name;

  fs::remove_all(unpacked);
  fs::create_directory(unpacked);
  auto st = unpack(makeZip({{.name = "nosig-bad",
                             .data = text,
                             .descriptor = true,
                             .descriptorSignature = false,
                             .centralCrcZero = true,
                             .crc = 0xDEADBEEF}}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unpacking nosig-bad: zip: checksum error");
}

TEST_P(Unpack, FileEntryOnAnExistingDirectoryFailsAsUnpacking) {
  auto st = unpack(makeZip({{.name = "d/", .data = ""}, {.name = "d", .data = "x"}}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("unpacking d: ")) << st.error().message();
  EXPECT_TRUE(base::as<platform::SysError>(st.error()));
}

TEST_P(Unpack, DirectoryCreationErrorIsReturnedUnchanged) {
  auto st = unpack(makeZip({{.name = "f", .data = "x"}, {.name = "f/g", .data = "y"}}));
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().message().starts_with("unpacking")) << st.error().message();
  EXPECT_NE(st.error().message().find(platform::joinPath(unpacked, "f")), std::string::npos)
      << st.error().message();
  EXPECT_TRUE(base::as<platform::SysError>(st.error()));

  fs::remove_all(unpacked);
  fs::create_directory(unpacked);
  st = unpack(makeZip({{.name = "f", .data = "x"}, {.name = "f/", .data = ""}}));
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().message().starts_with("unpacking")) << st.error().message();
}

TEST_P(Unpack, EmptyArchiveUnpacksNothing) {
  auto z = openBytes(testsupport::peImage() + makeZip({}));
  ASSERT_TRUE(z) << z.error().message();
  EXPECT_TRUE(z->entries.empty());
  ASSERT_TRUE(extract(*z, unpacked));
  EXPECT_TRUE(fs::is_empty(unpacked));
}

}  // namespace
