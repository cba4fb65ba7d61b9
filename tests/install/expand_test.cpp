#include "agent/install/expand.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/base/little_endian.h"
#include "agent/install/manifest.h"
#include "agent/platform/platform.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using testsupport::readFile;
using testsupport::writeFile;

// text is `size` bytes of varied, compressible content.
std::string text(size_t size, unsigned seed = 1) {
  std::string out;
  unsigned x = seed;
  while (out.size() < size) {
    x = x * 1103515245 + 12345;
    out += fmt::format("line {} of the artifact {}\n", x % 9973, (x >> 8) % 1000);
  }
  out.resize(size);
  return out;
}

// Fixture: a scratch directory, the `zstd` command and the frame surgery the cases need.
class Expand : public ::testing::Test {
 protected:
  std::string path(std::string_view name) const { return platform::joinPath(dir, name); }

  // zstd compresses `raw` with the zstd command and these options.
  std::string zstd(std::string_view raw, std::vector<std::string> options = {}) {
    std::string in = path("raw");
    writeFile(in, raw);
    std::vector<std::string> args{"zstd", "-q", "-f"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {in, "-o", in + ".zst"});
    testsupport::Ran said =
        testsupport::run("/usr/bin/env", args, testsupport::withEnvironment({}));
    EXPECT_EQ(said.code, 0) << said.output;
    std::string out = readFile(in + ".zst");
    platform::removeTree(in);
    platform::removeTree(in + ".zst");
    return out;
  }

  testsupport::TempDir scratch{"tarnel-expand-"};
  std::string dir = scratch.path();
};

std::string littleEndian(uint64_t v, size_t bytes) {
  std::string out;
  base::appendLittleEndian(out, v, bytes);
  return out;
}

uint64_t readLittleEndian(std::string_view s) {
  return base::loadLittleEndian(s.data(), s.size());
}

const std::string magic = littleEndian(0xFD2FB528, 4);

// Header is a frame header taken apart, so that a case can change one field of a frame
// that zstd made and put it back together.
struct Header {
  bool singleSegment = false;
  uint8_t windowDescriptor = 0;
  uint32_t dictionaryId = 0;
  std::optional<uint64_t> contentSize;
  bool checksum = false;
};

struct Frame {
  Header header;
  std::string rest;  // the blocks and the checksum
};

Frame parse(std::string_view frame) {
  Frame f;
  uint8_t fhd = static_cast<uint8_t>(frame[4]);
  size_t pos = 5;
  f.header.singleSegment = (fhd & 0x20) != 0;
  f.header.checksum = (fhd & 0x04) != 0;
  if (!f.header.singleSegment) f.header.windowDescriptor = static_cast<uint8_t>(frame[pos++]);
  size_t idSize = std::vector<size_t>{0, 1, 2, 4}[fhd & 3];
  f.header.dictionaryId = static_cast<uint32_t>(readLittleEndian(frame.substr(pos, idSize)));
  pos += idSize;
  size_t fcsFlag = fhd >> 6;
  size_t sizeSize = std::vector<size_t>{f.header.singleSegment ? 1u : 0u, 2, 4, 8}[fcsFlag];
  if (sizeSize > 0) {
    f.header.contentSize = readLittleEndian(frame.substr(pos, sizeSize)) + (fcsFlag == 1 ? 256 : 0);
  }
  pos += sizeSize;
  f.rest = frame.substr(pos);
  return f;
}

// encode writes a dictionary identifier in four bytes and a content size in eight.
std::string encode(const Frame& f) {
  const Header& h = f.header;
  uint8_t fhd = (h.contentSize ? 0xC0 : 0) | (h.singleSegment ? 0x20 : 0) |
                (h.checksum ? 0x04 : 0) | (h.dictionaryId != 0 ? 0x03 : 0);
  std::string out = magic + static_cast<char>(fhd);
  if (!h.singleSegment) out += static_cast<char>(h.windowDescriptor);
  if (h.dictionaryId != 0) out += littleEndian(h.dictionaryId, 4);
  if (h.contentSize) out += littleEndian(*h.contentSize, 8);
  return out + f.rest;
}

template <class Change>
std::string rewrite(std::string_view frame, Change change) {
  Frame f = parse(frame);
  change(f.header);
  return encode(f);
}

std::string skippable(std::string_view payload) {
  return littleEndian(0x184D2A53, 4) + littleEndian(payload.size(), 4) + std::string(payload);
}

// windowDescriptor asks for 2^log bytes plus `eighths` eighths of that.
uint8_t windowDescriptor(int log, int eighths) {
  return static_cast<uint8_t>((log - 10) << 3 | eighths);
}

// withWindow turns `frame` into one that is not a single segment and asks for this window.
std::string withWindow(std::string_view frame, int log, int eighths) {
  return rewrite(frame, [=](Header& h) {
    h.singleSegment = false;
    h.windowDescriptor = windowDescriptor(log, eighths);
  });
}

// declaredFrame declares `size` bytes of content in a 1 MiB window, and holds `n` bytes of 'x'
// in a block of one repeated byte, then an empty last block.
std::string declaredFrame(uint64_t size, size_t n) {
  std::string header =
      magic + '\x80' + static_cast<char>(windowDescriptor(20, 0)) + littleEndian(size, 4);
  std::string repeated = littleEndian(n << 3 | 1 << 1, 3) + 'x';
  std::string emptyLast = littleEndian(1, 3);
  return header + repeated + emptyLast;
}

// legacyFrame holds "hello" in a raw block of the format's 0.7 version.
const std::string legacyFrame = littleEndian(0xFD2FB527, 4) + std::string("\0\0\x40\0\x05", 5) +
                                "hello" + std::string("\xC0\0\0", 3);

const std::string zstdRefusal = "install: decompress a.zst: ";

TEST_F(Expand, DecodesFramesOneAfterAnother) {
  std::string a = text(300000, 1), b = text(70000, 2), c = text(5000, 3);
  std::string first = zstd(a, {"-19"}), second = zstd(b, {"--no-check"}), third = zstd(c);
  std::string large = text(3 << 20, 4);
  struct Case {
    const char* name;
    std::string stream;
    std::string want;
  } cases[] = {
      {"one frame", first, a},
      {"frames back to back", first + second + third, a + b + c},
      {"a skippable frame between them", first + skippable("ignored") + second, a + b},
      {"only a skippable frame", skippable(std::string(100, 'x')), ""},
      {"an empty input", "", ""},
      {"an empty frame", zstd(""), ""},
      {"a window of exactly 512 MiB", withWindow(zstd(c), 29, 0), c},
      {"a larger frame with a window of 512 MiB", withWindow(zstd(large), 29, 0), large},
      {"a content size that agrees",
       rewrite(zstd(b, {"--no-check"}), [&](Header& h) { h.contentSize = b.size(); }), b},
      {"an empty last block", declaredFrame(1000, 1000), std::string(1000, 'x')},
  };
  for (const Case& tc : cases) {
    writeFile(path("a.zst"), tc.stream);
    auto done = install::expand(path("a.zst"), 0644);
    ASSERT_TRUE(done) << tc.name << ": " << done.error().message();
    EXPECT_TRUE(readFile(path("a")) == tc.want) << tc.name;
    EXPECT_FALSE(platform::exists(path("a.zst"))) << tc.name;
    ASSERT_TRUE(platform::removeFile(path("a")));
  }
}

TEST_F(Expand, RefusesStreamsTheSettingsRuleOut) {
  std::string raw = text(300000);
  std::string frame = zstd(raw);
  std::string noCheck = zstd(raw, {"--no-check"});
  std::string badChecksum = frame;
  badChecksum.back() = static_cast<char>(badChecksum.back() ^ 1);
  // declaring makes a frame declare `size`; as zstd wrote it, the frame is a single segment.
  auto declaring = [](std::string_view f, uint64_t size, bool singleSegment = true) {
    return rewrite(f, [=](Header& h) {
      h.contentSize = size;
      if (singleSegment) return;
      h.singleSegment = false;
      h.windowDescriptor = windowDescriptor(20, 0);
    });
  };
  using ::testing::AnyOf;
  using ::testing::Eq;
  using Why = ::testing::Matcher<std::string>;
  Why tooMuchMemory = Eq(zstdRefusal + "Frame requires too much memory for decoding");
  // Which check catches a wrong content size depends on where the frame ends.
  Why wrongSize = AnyOf(Eq(zstdRefusal + "Data corruption detected"),
                        Eq(zstdRefusal + "Destination buffer is too small"));
  struct Case {
    const char* name;
    std::string stream;
    Why why;
  } cases[] = {
      {"a wrong checksum", badChecksum, Eq(zstdRefusal + "Restored data doesn't match checksum")},
      {"a 1 GiB window", withWindow(frame, 30, 0), tooMuchMemory},
      {"a window of 512 MiB and an eighth", withWindow(frame, 29, 1), tooMuchMemory},
      // libzstd decodes a frame that fits the buffers at hand in one pass, without its limit.
      {"a small frame with a 1 GiB window", withWindow(zstd("small"), 30, 0), tooMuchMemory},
      {"an empty frame with a 1 GiB window", withWindow(zstd(""), 30, 0), tooMuchMemory},
      {"a later frame with a 1 GiB window", frame + withWindow(zstd("small"), 30, 0),
       tooMuchMemory},
      {"a larger frame with a 1 GiB window", withWindow(zstd(text(3 << 20)), 30, 0), tooMuchMemory},
      {"a single segment over 512 MiB",
       rewrite(frame,
               [](Header& h) {
                 h.singleSegment = true;
                 h.contentSize = (uint64_t{512} << 20) + 1;
               }),
       tooMuchMemory},
      {"a dictionary", rewrite(frame, [](Header& h) { h.dictionaryId = 7; }),
       Eq(zstdRefusal + "Dictionary mismatch")},
      {"a content size one short", declaring(frame, raw.size() - 1), wrongSize},
      {"a content size one over", declaring(frame, raw.size() + 1), wrongSize},
      {"one over without a checksum", declaring(noCheck, raw.size() + 1), wrongSize},
      {"one short in a windowed frame", declaring(noCheck, raw.size() - 1, false), wrongSize},
      {"one over in a windowed frame", declaring(noCheck, raw.size() + 1, false), wrongSize},
      {"one short in a later frame", zstd("x") + declaring(noCheck, raw.size() - 1), wrongSize},
      // libzstd ends a frame that it decodes piece by piece at an empty last block, whatever
      // the frame declared; one that fits one pass, it checks.
      {"short, ended by an empty block", declaredFrame(2 << 20, 1000),
       Eq(zstdRefusal + "Data corruption detected")},
      {"short and small, ended by an empty block", declaredFrame(2000, 1000),
       Eq(zstdRefusal + "Data corruption detected")},
      {"not a frame", "this is no zstd stream", Eq(zstdRefusal + "Unknown frame descriptor")},
      // A frame of a format from before the standard, which libzstd would decode.
      {"a pre-standard frame", legacyFrame, Eq(zstdRefusal + "Unknown frame descriptor")},
      {"a pre-standard frame after a frame", frame + legacyFrame,
       Eq(zstdRefusal + "Unknown frame descriptor")},
  };
  for (const Case& tc : cases) {
    writeFile(path("a.zst"), tc.stream);
    auto done = install::expand(path("a.zst"), 0644);
    ASSERT_FALSE(done) << tc.name;
    EXPECT_THAT(done.error().message(), tc.why) << tc.name;
    EXPECT_FALSE(base::is(done.error(), install::errArtifactMismatch)) << tc.name;
    EXPECT_TRUE(platform::exists(path("a.zst"))) << tc.name;
    EXPECT_TRUE(platform::exists(path("a"))) << tc.name;  // the partial output stays
    ASSERT_TRUE(platform::removeFile(path("a")));
  }
}

TEST_F(Expand, ChecksTheWindowOfAHeaderSplitAcrossReads) {
  std::string huge = withWindow(zstd("small"), 30, 0);
  // A skippable frame in front moves the next header across the end of the first read,
  // whichever of the usual sizes (128 KiB, or that plus a block header) that read has.
  for (size_t start = (128 << 10) - 8; start <= (128 << 10) + 8; start++) {
    writeFile(path("a.zst"), skippable(std::string(start - 8, 'p')) + huge);
    auto done = install::expand(path("a.zst"), 0644);
    ASSERT_FALSE(done) << start;
    EXPECT_EQ(done.error().message(), zstdRefusal + "Frame requires too much memory for decoding")
        << start;
    ASSERT_TRUE(platform::removeFile(path("a")));
  }
}

TEST_F(Expand, RefusesAStreamThatEndsInsideAFrame) {
  std::string raw = text(300000);
  std::string frame = zstd(raw);
  std::string noCheck = zstd(raw, {"--no-check"});
  struct Case {
    const char* name;
    std::string stream;
  } cases[] = {
      {"the checksum's last byte missing", frame.substr(0, frame.size() - 1)},
      {"the last block's last byte missing", noCheck.substr(0, noCheck.size() - 1)},
      {"cut inside a block", frame.substr(0, frame.size() / 2)},
      {"cut inside the header", frame.substr(0, 6)},
      {"a frame and part of a magic number", frame + magic.substr(0, 3)},
      {"a frame and a header", frame + frame.substr(0, 8)},
      {"a skippable frame cut short", frame + skippable("payload").substr(0, 12)},
  };
  for (const Case& tc : cases) {
    writeFile(path("a.zst"), tc.stream);
    auto done = install::expand(path("a.zst"), 0644);
    ASSERT_FALSE(done) << tc.name;
    EXPECT_EQ(done.error().message(), zstdRefusal + "truncated frame") << tc.name;
    EXPECT_TRUE(platform::exists(path("a.zst"))) << tc.name;
    ASSERT_TRUE(platform::removeFile(path("a")));
  }
}

TEST_F(Expand, StopsOneBytePastTheCeiling) {
  std::string raw = text(200000, 4) + std::string(100000, '\0') + text(100000, 5);
  // Several frames, so that the ceiling falls inside one frame or right at the end of another.
  std::string stream = zstd(raw.substr(0, 150000)) + zstd(raw.substr(150000));
  struct Case {
    int64_t ceiling;
    bool fits;
  } cases[] = {
      {static_cast<int64_t>(raw.size()), true},
      {static_cast<int64_t>(raw.size()) - 1, false},
      {150000, false},
      {149999, false},
      {1000, false},
      {0, false},
  };
  for (const Case& tc : cases) {
    writeFile(path("a.zst"), stream);
    auto done = install::expandWithin(path("a.zst"), 0644, tc.ceiling);
    if (tc.fits) {
      ASSERT_TRUE(done) << tc.ceiling << ": " << done.error().message();
      EXPECT_TRUE(readFile(path("a")) == raw);
      EXPECT_FALSE(platform::exists(path("a.zst")));
    } else {
      ASSERT_FALSE(done) << tc.ceiling;
      EXPECT_TRUE(base::is(done.error(), install::errArtifactMismatch));
      EXPECT_EQ(done.error().message(),
                fmt::format("install: artifact does not match the signed manifest: a.zst "
                            "expands past the {}-byte ceiling",
                            tc.ceiling));
      EXPECT_TRUE(readFile(path("a")) == raw.substr(0, tc.ceiling + 1)) << tc.ceiling;
      EXPECT_TRUE(platform::exists(path("a.zst")));
    }
    ASSERT_TRUE(platform::removeFile(path("a")));
  }

  // The copy ends at the ceiling: whatever follows is never decoded, another frame or the rest
  // of this one. The second stream, found by fuzz/expand.cpp, is a frame whose first block
  // (5,283 zero bytes, run-length coded) is followed by a block header that no decoder takes.
  const std::string pastThenBad(
      "\x28\xb5\x2f\xfd\x00\x58\x1a\xa5\x00\x00"
      "htarnel agent\n\x01\x00_*M\x18",
      30);
  for (const std::string& bad : {stream + "no frame", pastThenBad}) {
    writeFile(path("b.zst"), bad);
    auto done = install::expandWithin(path("b.zst"), 0644, 100);
    ASSERT_FALSE(done);
    EXPECT_TRUE(base::is(done.error(), install::errArtifactMismatch)) << done.error().message();
    EXPECT_EQ(readFile(path("b")).size(), 101u);
    ASSERT_TRUE(platform::removeFile(path("b")));
  }
}

// A frame is held to the content size it declares as it is decoded: one that runs on past it is
// corrupt, not an artifact past the ceiling. The stream, found by fuzz/expand.cpp, is two frames
// of no declared size, which leave libzstd a buffer that takes the excess without complaint,
// then a frame that declares 378 bytes and whose first block repeats one byte 27,495 times.
TEST_F(Expand, AFrameThatRunsPastItsDeclaredSizeIsCorrupt) {
  const std::string stream(
      "\x28\xb5\x2f\xfd\x03\x2b\x00\x00\x00\x00\x2b\x09\x00\x5d\x28\xb5\x2f\xfd\x03\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x5b\x10\x00\x00\x28\xb5\x2f\xfd\x50\x2a\x7a\x00\x3a\x5b\x03\x00",
      43);
  for (int64_t ceiling : {int64_t{23808}, install::maxArtifactSize}) {
    writeFile(path("a.zst"), stream);
    auto done = install::expandWithin(path("a.zst"), 0644, ceiling);
    ASSERT_FALSE(done) << ceiling;
    EXPECT_EQ(done.error().message(), zstdRefusal + "Data corruption detected") << ceiling;
    EXPECT_FALSE(base::is(done.error(), install::errArtifactMismatch)) << ceiling;
    ASSERT_TRUE(platform::removeFile(path("a")));
  }
}

// Outputs of several megabytes pass through the writer thread's buffers many times: the output
// holds every byte in order, and a stream that fails after them keeps everything decoded
// before the failure written, as when each piece is written before the next is decoded.
TEST_F(Expand, LargeOutputsAreWrittenWholeBeforeALaterFailure) {
  // A whole number of megabytes, so that the failure falls on a buffer's edge.
  std::string first = text(3 << 20, 6), second = text(2 << 20, 7);
  std::string frames = zstd(first) + zstd(second, {"--no-check"});
  writeFile(path("a.zst"), frames);
  auto done = install::expand(path("a.zst"), 0644);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(readFile(path("a")) == first + second);

  writeFile(path("b.zst"), frames + "no frame");
  done = install::expand(path("b.zst"), 0644);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "install: decompress b.zst: Unknown frame descriptor");
  EXPECT_TRUE(readFile(path("b")) == first + second);

  // The ceiling inside a later buffer and on a buffer's edge.
  for (int64_t ceiling : {int64_t{2 << 20} + 5, int64_t{2 << 20} - 1}) {
    writeFile(path("c.zst"), frames);
    done = install::expandWithin(path("c.zst"), 0644, ceiling);
    ASSERT_FALSE(done) << ceiling;
    EXPECT_TRUE(base::is(done.error(), install::errArtifactMismatch)) << ceiling;
    EXPECT_TRUE(readFile(path("c")) == first.substr(0, static_cast<size_t>(ceiling) + 1))
        << ceiling;
    ASSERT_TRUE(platform::removeFile(path("c")));
  }
}

TEST_F(Expand, InstallScriptExpandsAndOnlyItRemains) {
  std::string script = "Write-Output 'tarnel install'\r\nexit 0\r\n";
  writeFile(path("install.ps1.zst"), zstd(script));
  ASSERT_TRUE(install::expand(path("install.ps1.zst"), 0644));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"install.ps1"});
  EXPECT_EQ(readFile(path("install.ps1")), script);
}

TEST_F(Expand, ReadOnlyModeGivesAReadOnlyOutputAndStillRemovesTheInput) {
  writeFile(path("a.zst"), zstd("read-only content"));
  fs::permissions(path("a.zst"), fs::perms::owner_read | fs::perms::group_read);
  ASSERT_TRUE(install::expand(path("a.zst"), 0444));
  EXPECT_FALSE(platform::exists(path("a.zst")));
  auto perms = fs::status(path("a")).permissions();
  EXPECT_EQ(perms & fs::perms::owner_write, fs::perms::none);
  EXPECT_NE(perms & fs::perms::owner_read, fs::perms::none);
  EXPECT_EQ(readFile(path("a")), "read-only content");
}

TEST_F(Expand, LeavesAnExistingOutputAlone) {
  struct Case {
    const char* src;
    const char* existing;  // created before the call, with "kept" in it
    const char* message;
  } cases[] = {
      {"a.zst", "a", "install: create a: "},
      {"a.ZST", "a.ZST", "install: create a.ZST: "},  // only a lower-case suffix is stripped
      {"plain", "plain", "install: create plain: "},
  };
  for (const Case& tc : cases) {
    std::string stream = zstd("new content");
    writeFile(path(tc.src), stream);
    if (std::string_view(tc.src) != tc.existing) writeFile(path(tc.existing), "kept");
    auto done = install::expand(path(tc.src), 0644);
    ASSERT_FALSE(done) << tc.src;
    EXPECT_TRUE(done.error().message().starts_with(tc.message)) << done.error().message();
    EXPECT_NE(done.error().message().find("exists"), std::string::npos) << done.error().message();
    EXPECT_EQ(readFile(path(tc.src)), stream) << tc.src;
    if (std::string_view(tc.src) != tc.existing) {
      EXPECT_EQ(readFile(path(tc.existing)), "kept");
    }
    platform::removeTree(path(tc.src));
    platform::removeTree(path(tc.existing));
  }
}

TEST_F(Expand, MissingInputCreatesNothing) {
  auto done = install::expand(path("a.zst"), 0644);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message().starts_with("install: open a.zst: "))
      << done.error().message();
  EXPECT_TRUE(platform::isNotExist(done.error()));
  EXPECT_FALSE(platform::exists(path("a")));
}

TEST_F(Expand, AFailedWriteIsADecompressFailure) {
  writeFile(path("a.zst"), zstd(text(1 << 20)));
  // The size limit applies to the whole process, so the expansion runs in a child.
  auto expandWithinLimit = [&] {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto done = install::expand(path("a.zst"), 0644);
    if (done) std::exit(2);
    std::fprintf(stderr, "%s\n", done.error().message().c_str());
    std::exit(0);
  };
  EXPECT_EXIT(expandWithinLimit(), ::testing::ExitedWithCode(0),
              "install: decompress a.zst: write .*/a: file too large");
  EXPECT_TRUE(platform::exists(path("a.zst")));
  EXPECT_EQ(fs::file_size(path("a")), 4096u);
}

// Writing runs beside decoding, yet a failed write of earlier output is the failure reported
// even when decoding after it failed too: one after another, the write would have come first.
TEST_F(Expand, AFailedWriteComesBeforeALaterDecodingFailure) {
  writeFile(path("a.zst"), zstd(text(1 << 20)) + "no frame");
  auto expandWithinLimit = [&] {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto done = install::expand(path("a.zst"), 0644);
    if (done) std::_Exit(2);
    std::fprintf(stderr, "%s\n", done.error().message().c_str());
    std::_Exit(0);
  };
  EXPECT_EXIT(expandWithinLimit(), ::testing::ExitedWithCode(0),
              "install: decompress a.zst: write .*/a: file too large");
  EXPECT_EQ(fs::file_size(path("a")), 4096u);
}

}  // namespace
