#include "agent/payload/payload.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

#include "agent/base/little_endian.h"
#include "agent/base/path.h"
#include "agent/base/quote.h"
#include "support/pe_builder.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace {

namespace fs = std::filesystem;

using testsupport::certificateTable;
using testsupport::deflateRaw;
using testsupport::makeZip;
using testsupport::optionalHeaderAt;
using testsupport::pe32Magic;
using testsupport::pe32PlusMagic;
using testsupport::peImage;
using testsupport::ZipEntry;

// ---- fixture ----

class Payload : public testing::Test {
 protected:
  void SetUp() override {
    root = scratch.path();
    unpacked = root + "/out";
    ASSERT_TRUE(platform::makeDirs(unpacked));
  }

  void write(const std::string& name, std::string_view bytes) {
    auto f = platform::createFile(root + "/" + name, 0644, platform::Create::truncate);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->write(bytes));
    ASSERT_TRUE(f->close());
  }

  // open opens `name` in the test's directory as the program file and finds its payload.
  base::Result<payload::Archive> open(const std::string& name) {
    auto f = platform::openRead(root + "/" + name);
    if (!f) return f.error();
    programFile = std::move(*f);
    auto size = programFile.size();
    if (!size) return size.error();
    return payload::carried(programFile, *size);
  }

  base::Result<payload::Archive> openBytes(std::string_view program) {
    write("program", program);
    return open("program");
  }

  // extract unpacks `z` into `dir` with the test's number of workers.
  base::Status extract(const payload::Archive& z, const std::string& dir) {
    return payload::extract(z, dir, workers);
  }

  // unpack opens `program` and extracts it into unpacked.
  base::Status unpack(std::string_view program) {
    auto z = openBytes(program);
    if (!z) return z.error();
    return extract(*z, unpacked);
  }

  std::string content(const std::string& rel) {
    auto text = platform::readFile(unpacked + "/" + rel);
    return text ? *text : "<" + text.error().message() + ">";
  }

  // sh runs a shell script in the test's directory and returns its output.
  std::string sh(const std::string& script) {
    testsupport::Ran ran = testsupport::shellOutput("cd " + root + " && " + script);
    EXPECT_EQ(ran.code, 0) << script << "\n" << ran.output;
    return ran.output;
  }

  testsupport::TempDir scratch{"payload-test-"};
  std::string root, unpacked;
  platform::File programFile;
  unsigned workers = payload::unpackWorkers();
};

// Unpack runs each unpacking test with one worker (all on the calling thread) and with several,
// more than the entries of most tests, whose outcome must be the same.
class Unpack : public Payload, public testing::WithParamInterface<unsigned> {
 protected:
  void SetUp() override {
    Payload::SetUp();
    workers = GetParam();
  }
};

INSTANTIATE_TEST_SUITE_P(Workers, Unpack, testing::Values(1u, 2u, 8u),
                         [](const testing::TestParamInfo<unsigned>& param) {
                           return std::to_string(param.param);
                         });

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
    std::string rel = fs::relative(e.path(), dir).string();
    auto text = platform::readFile(e.path().string());
    out[rel] = e.is_directory() ? "<dir>" : text ? *text : "<" + text.error().message() + ">";
  }
  return out;
}

std::vector<std::string> names(const payload::Archive& z) {
  std::vector<std::string> out;
  for (const auto& e : z.entries) out.push_back(e.name);
  return out;
}

// ---- finding the archive ----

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

// ---- the program file's headers ----

TEST_P(Unpack, SignedProgramsPayloadEndsBeforeTheCertificateTable) {
  std::string zip = makeZip({{.name = "keyring.pem", .data = "-----BEGIN PUBLIC KEY-----\n"}});
  for (size_t pad = 0; pad < 8; pad++) {
    std::string program = testsupport::signedProgram(peImage() + zip, pad);
    auto z = openBytes(program);
    ASSERT_TRUE(z) << pad << ": " << z.error().message();
    EXPECT_EQ(z->limit, program.size() - certificateTable().size());
    EXPECT_EQ(z->base, static_cast<int64_t>(peImage().size()));
    ASSERT_TRUE(extract(*z, unpacked));
    EXPECT_EQ(content("keyring.pem"), "-----BEGIN PUBLIC KEY-----\n");
  }
}

TEST_F(Payload, UnsignedOrThirtyTwoBitProgramsLimitIsTheWholeFile) {
  std::string zip = makeZip({{.name = "a", .data = "x"}});
  std::string pe32 = peImage(pe32Magic);
  // Where a PE32+ image's certificate table entry would be; ignored in a 32-bit optional header.
  base::storeLittleEndian(pe32.data() + optionalHeaderAt + 96 + 32, 100, 4);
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
  testsupport::setCertificateEntry(img, static_cast<uint32_t>(img.size()),
                                   static_cast<uint32_t>(table.size()));
  auto z = openBytes(img + table + makeZip({{.name = "a", .data = "x"}}));
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().message(), "this program carries no install (zip: not a valid zip file)");
}

TEST_F(Payload, BrokenProgramHeadersAreReported) {
  std::string zip = makeZip({{.name = "a", .data = "x"}});
  auto bent = [](size_t at, uint64_t v, size_t width) {
    std::string img = peImage();
    base::storeLittleEndian(img.data() + at, v, width);
    return img;
  };
  std::string badSignature = peImage();
  badSignature[testsupport::peSignatureAt + 1] = 'X';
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

// ---- archives made by real tools ----

TEST_P(Unpack, InfoZipArchivesAppendedToAProgramWithAndWithoutAdjustedOffsets) {
  sh("mkdir -p src/docs/empty src/bin && printf 'hello\\n' > src/readme.txt && "
     "seq 1 20000 > src/docs/numbers.txt && head -c 50000 /dev/urandom > src/bin/noise && "
     ": > src/empty.txt && (cd src && zip -q -r ../tree.zip .) && "
     "cat /bin/true tree.zip > relative && cp relative absolute && zip -q -A absolute");
  for (const char* program : {"relative", "absolute"}) {
    fs::remove_all(unpacked);
    fs::create_directory(unpacked);
    auto z = open(program);
    ASSERT_TRUE(z) << program << ": " << z.error().message();
    int64_t prefix = static_cast<int64_t>(fs::file_size("/bin/true"));
    EXPECT_EQ(z->base, std::string(program) == "absolute" ? 0 : prefix);
    ASSERT_TRUE(extract(*z, unpacked));
    for (const char* f : {"readme.txt", "docs/numbers.txt", "bin/noise", "empty.txt"}) {
      EXPECT_EQ(content(f), *platform::readFile(root + "/src/" + f)) << program << " " << f;
    }
    EXPECT_TRUE(fs::is_directory(unpacked + "/docs/empty"));
  }
}

TEST_P(Unpack, PythonArchiveWrittenToAPipeHasDataDescriptors) {
  sh("python3 -c '\n"
     "import sys, zipfile\n"
     "with zipfile.ZipFile(sys.stdout.buffer, \"w\", zipfile.ZIP_DEFLATED) as z:\n"
     "    z.writestr(\"install.ps1\", \"exit 0\\n\" * 1000)\n"
     "    z.writestr(zipfile.ZipInfo(\"art/x.bin\"), bytes(range(256)) * 40)\n"
     "    with z.open(\"art/streamed.txt\", \"w\") as f:\n"
     "        f.write(b\"streamed \" * 5000)\n"
     "' | cat /bin/true - > piped");
  auto z = open("piped");
  ASSERT_TRUE(z) << z.error().message();
  ASSERT_EQ(z->entries.size(), 3u);
  for (const auto& e : z->entries) EXPECT_EQ(e.flags & 8, 8) << e.name;
  ASSERT_TRUE(extract(*z, unpacked));
  std::string script;
  for (int i = 0; i < 1000; i++) script += "exit 0\n";
  EXPECT_EQ(content("install.ps1"), script);
  EXPECT_EQ(content("art/x.bin").size(), 10240u);
  EXPECT_EQ(content("art/streamed.txt").size(), 45000u);
}

TEST_P(Unpack, Zip64ArchivesFromRealTools) {
  sh("mkdir -p src/d && seq 1 30000 > src/d/n.txt && printf 'k' > src/k.pem && "
     "(cd src && zip -q -fz -r ../fz.zip .) && cat /bin/true fz.zip > fz-appended && "
     "python3 -c '\n"
     "import zipfile\n"
     "with zipfile.ZipFile(\"py64.zip\", \"w\", zipfile.ZIP_DEFLATED) as z:\n"
     "    with z.open(\"d/n.txt\", \"w\", force_zip64=True) as f:\n"
     "        f.write(open(\"src/d/n.txt\", \"rb\").read())\n"
     "' && cat /bin/true py64.zip > py64-appended");
  for (const char* program : {"fz.zip", "fz-appended", "py64.zip", "py64-appended"}) {
    fs::remove_all(unpacked);
    fs::create_directory(unpacked);
    auto z = open(program);
    ASSERT_TRUE(z) << program << ": " << z.error().message();
    ASSERT_TRUE(extract(*z, unpacked)) << program;
    EXPECT_EQ(content("d/n.txt"), *platform::readFile(root + "/src/d/n.txt")) << program;
  }
}

// ---- unpacking ----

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
  EXPECT_NE(st.error().message().find(unpacked + "/f"), std::string::npos) << st.error().message();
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
