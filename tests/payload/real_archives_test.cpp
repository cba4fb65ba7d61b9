// Archives made by real tools, Info-ZIP's zip and Python's zipfile, appended to a program as
// anyone could append them: their offsets, data descriptors and ZIP64 records.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/payload/payload.h"
#include "payload_fixture.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using payloadtest::Unpack;

// All tests in this file take the worker count as their parameter, so the unpacked files must come
// out the same for each count.
INSTANTIATE_TEST_SUITE_P(Workers, Unpack, payloadtest::workerCounts, payloadtest::workersName);

// sh runs a shell script in `dir` and returns its output.
std::string sh(const std::string& dir, const std::string& script) {
  // The directory goes into the command unquoted, so its path must hold no spaces or shell
  // characters.
  testsupport::Ran ran = testsupport::shellOutput("cd " + dir + " && " + script);
  // An ASSERT would not compile here, as it returns void from the function. After a failed script
  // the test therefore goes on.
  EXPECT_EQ(ran.code, 0) << script << "\n" << ran.output;
  return ran.output;
}

TEST_P(Unpack, InfoZipArchivesAppendedToAProgramWithAndWithoutAdjustedOffsets) {
  // The archive is written outside src so that it does not take itself in. In "relative" its
  // offsets still count from the zip's start; zip -A rewrites those in "absolute" to count from
  // the start of the file.
  sh(root,
     "mkdir -p src/docs/empty src/bin && printf 'hello\\n' > src/readme.txt && "
     "seq 1 20000 > src/docs/numbers.txt && head -c 50000 /dev/urandom > src/bin/noise && "
     ": > src/empty.txt && (cd src && zip -q -r ../tree.zip .) && "
     "cat /bin/true tree.zip > relative && cp relative absolute && zip -q -A absolute");
  for (const char* program : {"relative", "absolute"}) {
    // Both programs hold the same files, so leftovers of the first round could hide a failure in
    // the second.
    fs::remove_all(unpacked);
    fs::create_directory(unpacked);
    auto z = open(program);
    ASSERT_TRUE(z) << program << ": " << z.error().message();
    int64_t prefix = static_cast<int64_t>(fs::file_size("/bin/true"));
    // Adjusted offsets need nothing added, hence 0; the others are short by the size of /bin/true.
    EXPECT_EQ(z->base, std::string(program) == "absolute" ? 0 : prefix);
    ASSERT_TRUE(extract(*z, unpacked));
    for (const char* f : {"readme.txt", "docs/numbers.txt", "bin/noise", "empty.txt"}) {
      EXPECT_EQ(content(f), *platform::readFile(root + "/src/" + f)) << program << " " << f;
    }
    // No file lies below docs/empty, so only the archive's own entry for the directory can create
    // it.
    EXPECT_TRUE(fs::is_directory(unpacked + "/docs/empty"));
  }
}

TEST_P(Unpack, PythonArchiveWrittenToAPipeHasDataDescriptors) {
  // A pipe cannot be rewound, so zipfile cannot fill in sizes and checksums in the local headers
  // and writes them after the data. A bare ZipInfo defaults to stored, so art/x.bin has a
  // descriptor but no deflate stream to mark its end.
  sh(root,
     "python3 -c '\n"
     "import sys, zipfile\n"
     "with zipfile.ZipFile(sys.stdout.buffer, \"w\", zipfile.ZIP_DEFLATED) as z:\n"
     "    z.writestr(\"install.ps1\", \"exit 0\\n\" * 1000)\n"
     "    z.writestr(zipfile.ZipInfo(\"art/x.bin\"), bytes(range(256)) * 40)\n"
     "    with z.open(\"art/streamed.txt\", \"w\") as f:\n"
     "        f.write(b\"streamed \" * 5000)\n"
     "' | cat /bin/true - > piped");
  auto z = open("piped");
  ASSERT_TRUE(z) << z.error().message();
  // There is no entry for art itself, so extract has to create that directory for the two files in
  // it.
  ASSERT_EQ(z->entries.size(), 3u);
  // Bit 3, value 8, marks a data descriptor; this proves that the archive really has them.
  for (const auto& e : z->entries) EXPECT_EQ(e.flags & 8, 8) << e.name;
  ASSERT_TRUE(extract(*z, unpacked));
  std::string script;
  for (int i = 0; i < 1000; i++) script += "exit 0\n";
  EXPECT_EQ(content("install.ps1"), script);
  // 256 bytes times 40 is 10240, and the 9 bytes of "streamed " times 5000 are 45000.
  EXPECT_EQ(content("art/x.bin").size(), 10240u);
  EXPECT_EQ(content("art/streamed.txt").size(), 45000u);
}

TEST_P(Unpack, Zip64ArchivesFromRealTools) {
  // The files are far too small to need ZIP64, so -fz and force_zip64 make the tools write its
  // records anyway.
  sh(root,
     "mkdir -p src/d && seq 1 30000 > src/d/n.txt && printf 'k' > src/k.pem && "
     "(cd src && zip -q -fz -r ../fz.zip .) && cat /bin/true fz.zip > fz-appended && "
     "python3 -c '\n"
     "import zipfile\n"
     "with zipfile.ZipFile(\"py64.zip\", \"w\", zipfile.ZIP_DEFLATED) as z:\n"
     "    with z.open(\"d/n.txt\", \"w\", force_zip64=True) as f:\n"
     "        f.write(open(\"src/d/n.txt\", \"rb\").read())\n"
     "' && cat /bin/true py64.zip > py64-appended");
  // The bare archives have no program in front, so open must also take a file that starts with the
  // zip itself.
  for (const char* program : {"fz.zip", "fz-appended", "py64.zip", "py64-appended"}) {
    fs::remove_all(unpacked);
    fs::create_directory(unpacked);
    auto z = open(program);
    ASSERT_TRUE(z) << program << ": " << z.error().message();
    ASSERT_TRUE(extract(*z, unpacked)) << program;
    EXPECT_EQ(content("d/n.txt"), *platform::readFile(root + "/src/d/n.txt")) << program;
  }
}

}  // namespace
