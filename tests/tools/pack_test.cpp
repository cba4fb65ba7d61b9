// The pack command: setups made from a folder or a ZIP, run as a user's silent install would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agent/platform/platform.h"
#include "support/files.h"
#include "support/pe_builder.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"
#include "tool_harness.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::readFile;
using testsupport::writeFile;
using tooltest::release;

namespace fs = std::filesystem;

// A script that shows it ran next to the artifacts packed with it.
const char* const script =
    "echo \"install: checking host readiness\"\n"
    "test -f \"$TARNEL_ARTIFACTS/bin/agent.bin\" && echo \"install: found the agent\"\n"
    "exit 0\n";

class Pack : public ::testing::Test {
 protected:
  void SetUp() override {
    program = s.path("tarnel-setup.exe");
    fs::copy_file(TARNEL_SETUP_BINARY, program);
  }

  // zipOf writes testsupport::zipOf(files) to `name` in the scratch folder and returns its path.
  std::string zipOf(const std::string& name, const std::map<std::string, std::string>& files) {
    std::string zip = s.path(name);
    writeFile(zip, testsupport::zipOf(files));
    return zip;
  }

  testsupport::Ran pack(const std::string& from, const std::string& what, const std::string& out) {
    return release({"pack", "--program", program, from, what, "--out", out});
  }

  testsupport::TempDir s;
  std::string program;
};

TEST_F(Pack, APackedFolderInstallsSilently) {
  if (::geteuid() != 0) GTEST_SKIP() << "the setup installs only elevated, which is root here";
  writeFile(s.path("payload/install.ps1"), script);
  writeFile(s.path("payload/bin/agent.bin"), std::string(100000, '\x01'));
  std::string setup = s.path("out/tarnel-setup-1.4.2.exe");
  ASSERT_TRUE(platform::makeDirs(s.path("out")));
  testsupport::Ran packed = pack("--folder", s.path("payload"), setup);
  ASSERT_EQ(packed.code, 0) << packed.output;
  struct stat st {};
  ASSERT_EQ(::stat(setup.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);

  testsupport::Ran listed = tooltest::run("/usr/bin/unzip", {"-l", setup});
  EXPECT_THAT(listed.output, HasSubstr(" bin/agent.bin\n"));
  EXPECT_THAT(listed.output, HasSubstr(" install.ps1\n"));
  EXPECT_THAT(listed.output, HasSubstr("2 files"));

  std::string tmp = s.path("tmp");
  std::string systemRoot = s.path("Windows");
  ASSERT_TRUE(platform::makeDirs(tmp));
  fs::copy(std::string(TARNEL_SOURCE_DIR) + "/tests/fixtures/SystemRoot", systemRoot,
           fs::copy_options::recursive);
  testsupport::Ran ran =
      tooltest::run(setup, {"/S"}, {"TMPDIR=" + tmp, "SystemRoot=" + systemRoot});
  EXPECT_EQ(ran.code, 0) << ran.output;
  EXPECT_EQ(readFile(tmp + "/tarnel-setup.log"),
            "tarnel: unpacking the install ...\n"
            "install: checking host readiness\n"
            "install: found the agent\n");

  // The same folder packs to the same bytes, so a setup can be made again and compared.
  ASSERT_EQ(pack("--folder", s.path("payload"), s.path("out/again.exe")).code, 0);
  EXPECT_EQ(readFile(s.path("out/again.exe")), readFile(setup));
}

TEST_F(Pack, AppendsAGivenZipAsItIs) {
  ASSERT_EQ(release({"keygen", s.path("keys")}).code, 0);
  std::string zip = zipOf("payload.zip", {{"keyring.pem", readFile(s.path("keys/keyring.pem"))},
                                          {"docs/readme.txt", "hello"}});
  testsupport::Ran packed = pack("--zip", zip, s.path("setup.exe"));
  ASSERT_EQ(packed.code, 0) << packed.output;
  std::string setup = readFile(s.path("setup.exe"));
  std::string image = readFile(program);
  EXPECT_EQ(setup, image + readFile(zip));
  testsupport::Ran listed = tooltest::run("/usr/bin/unzip", {"-l", s.path("setup.exe")});
  EXPECT_THAT(listed.output, HasSubstr(" keyring.pem\n"));
  EXPECT_THAT(listed.output, HasSubstr(" docs/readme.txt\n"));
}

TEST_F(Pack, RefusesEntriesTheSetupWouldRefuse) {
  writeFile(s.path("device/aux/x"), "device");
  writeFile(s.path("device/install.ps1"), script);
  writeFile(s.path("stream/x:data"), "stream");
  writeFile(s.path("stream/install.ps1"), script);
  writeFile(s.path("plain/readme.txt"), "no script, no key");
  struct Case {
    std::string from, what, says;
  } cases[] = {
      {"--zip", zipOf("up.zip", {{"install.ps1", "x"}, {"../x", "x"}}), "\"../x\""},
      {"--zip", zipOf("aux.zip", {{"install.ps1", "x"}, {"aux/x", "x"}}), "\"aux/x\""},
      {"--zip", zipOf("drive.zip", {{"install.ps1", "x"}, {"C:/x", "x"}}), "\"C:/x\""},
      {"--zip", zipOf("absolute.zip", {{"install.ps1", "x"}, {"/x", "x"}}), "\"/x\""},
      {"--folder", s.path("device"), "\"aux/x\""},
      {"--folder", s.path("stream"), "\"x:data\""},
      {"--folder", s.path("plain"), "neither install.ps1 nor keyring.pem"},
      {"--zip", zipOf("empty.zip", {}), "neither install.ps1 nor keyring.pem"},
      {"--zip", s.path("plain/readme.txt"), "zip: not a valid zip file"},
      {"--folder", s.path("missing"), "is not a folder"},
  };
  for (const Case& c : cases) {
    testsupport::Ran ran = pack(c.from, c.what, s.path("setup.exe"));
    EXPECT_EQ(ran.code, 1) << c.says;
    EXPECT_THAT(ran.output, HasSubstr(c.says));
    EXPECT_FALSE(platform::exists(s.path("setup.exe"))) << c.says;
  }
  EXPECT_THAT(release({"pack", "--program", program, "--out", s.path("setup.exe")}).output,
              HasSubstr("give either --folder or --zip"));
}

// A key block whose begin line straddles two of the tool's 256 KiB reads of a file.
std::string keyAcrossReads() {
  return std::string(256 * 1024 - 5, 'x') + "\n" + tooltest::privateKeyPem() + "trailer";
}

TEST_F(Pack, RefusesPrivateKeysBadKeyringsAndWhatIsNotASetupProgram) {
  ASSERT_EQ(release({"keygen", s.path("keys")}).code, 0);
  writeFile(s.path("blob/install.ps1"), script);
  writeFile(s.path("blob/bin/data.bin"), keyAcrossReads());
  writeFile(s.path("empty-ring/keyring.pem"), "# no keys yet\n");
  writeFile(s.path("private-ring/keyring.pem"), readFile(s.path("keys/release.key")));
  ASSERT_EQ(testsupport::shell("mkdir -p '" + s.path("rsa-ring") +
                               "' && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 "
                               "2>/dev/null | openssl pkey -pubout -out '" +
                               s.path("rsa-ring/keyring.pem") + "'"),
            0);
  writeFile(s.path("ok/install.ps1"), script);
  writeFile(s.path("notes.txt"), "not a program");
  ASSERT_EQ(pack("--folder", s.path("ok"), s.path("packed.exe")).code, 0);
  std::string corrupt = zipOf("corrupt.zip", {{"install.ps1", script}});
  std::string bytes = readFile(corrupt);
  size_t central = bytes.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  bytes[central + 16] ^= 1;  // the central directory's CRC-32 of the entry
  writeFile(corrupt, bytes);
  struct Case {
    std::string program, from, what, says;
  } cases[] = {
      {program, "--folder", s.path("keys"),
       "\"the payload's release.key\" is named release.key, as keygen names the private key: a "
       "private key stays in its key folder"},
      {program, "--folder", s.path("blob"),
       "\"the payload's bin/data.bin\" holds a PEM private key block"},
      {program, "--zip",
       zipOf("key.zip", {{"install.ps1", "x"}, {"conf/agent.pem", tooltest::privateKeyPem()}}),
       "\"the payload's conf/agent.pem\" holds a PEM private key block"},
      {program, "--zip", zipOf("named.zip", {{"install.ps1", "x"}, {"keys/release.key", "x"}}),
       "\"the payload's keys/release.key\" is named release.key"},
      {program, "--folder", s.path("private-ring"),
       "\"the payload's keyring.pem\" holds a PEM private key block"},
      {program, "--folder", s.path("empty-ring"),
       "the payload's keyring.pem holds no public key: a setup carrying it refuses every release"},
      {program, "--folder", s.path("rsa-ring"),
       "the payload's keyring.pem: the setup refuses it: selfupdate: keyring: RSA is not an "
       "Ed25519 key"},
      {program, "--zip", corrupt,
       "the setup could not unpack it: unpacking install.ps1: zip: "
       "checksum error"},
      {s.path("notes.txt"), "--folder", s.path("ok"), "is not a program image (PE or ELF)"},
      {"/bin/sh", "--folder", s.path("ok"), "is not a Tarnel setup program"},
      {s.path("packed.exe"), "--folder", s.path("ok"),
       "carries a payload already (1 entry): pack the setup program as the build made it"},
  };
  for (const Case& c : cases) {
    tooltest::Tree before = tooltest::snapshot(s.path());
    testsupport::Ran ran =
        release({"pack", "--program", c.program, c.from, c.what, "--out", s.path("setup.exe")});
    EXPECT_EQ(ran.code, 1) << c.says;
    EXPECT_THAT(ran.output, HasSubstr(c.says));
    EXPECT_EQ(tooltest::snapshot(s.path()), before) << c.says;
  }
}

TEST_F(Pack, TakesALibraryThatCarriesOnlyPemBeginLines) {
  // TLS libraries hold begin lines as constants; without a whole block there is no key.
  writeFile(s.path("payload/install.ps1"), script);
  writeFile(s.path("payload/lib/tls.so"),
            std::string(1000, '\0') + "-----BEGIN PRIVATE KEY-----\n" + std::string(10, '\0') +
                "-----BEGIN RSA PRIVATE KEY-----\n-----END PRIVATE KEY-----\n");
  testsupport::Ran ran = pack("--folder", s.path("payload"), s.path("setup.exe"));
  EXPECT_EQ(ran.code, 0) << ran.output;
}

TEST_F(Pack, ALibraryWithAKeyBlockGoesInOnlyWhenNamed) {
  writeFile(s.path("payload/install.ps1"), script);
  writeFile(s.path("payload/lib/libtls.so"), std::string(700, '\0') + tooltest::privateKeyPem());
  std::string zip =
      zipOf("payload.zip", {{"install.ps1", script},
                            {"lib/libtls.so", readFile(s.path("payload/lib/libtls.so"))},
                            {"conf/agent.pem", tooltest::privateKeyPem()}});
  struct Case {
    std::string from, what, allow;
    int code;
    std::string says;
  } cases[] = {
      {"--folder", s.path("payload"), "", 1,
       "\"the payload's lib/libtls.so\" holds a PEM private key block (\"PRIVATE KEY\" at byte "
       "700): a private key stays in its key folder; only its public half, keyring.pem, goes into "
       "setups and releases; a file that carries a key by design, such as a library's self-test "
       "key, goes through with --allow-key-material lib/libtls.so"},
      {"--folder", s.path("payload"), "libtls.so", 1,
       "--allow-key-material \"libtls.so\": the payload has no such file (name it as the payload "
       "stores it"},
      {"--zip", zip, "lib/libtls.so", 1,
       "\"the payload's conf/agent.pem\" holds a PEM private key"},
      {"--folder", s.path("payload"), "lib/libtls.so", 0,
       "--allow-key-material: the payload's lib/libtls.so holds a PEM private key block "
       "(\"PRIVATE KEY\" at byte 700); packed all the same\n"},
      {"--folder", s.path("payload"), s.path("payload/lib/libtls.so"), 0,
       "with 2 payload entries appended, with a private key block allowed in lib/libtls.so; sign "
       "it now"},
  };
  for (const Case& c : cases) {
    std::string out = s.path("setup.exe");
    fs::remove(out);
    std::vector<std::string> args{"pack", "--program", program, c.from, c.what, "--out", out};
    if (!c.allow.empty()) args.insert(args.end(), {"--allow-key-material", c.allow});
    testsupport::Ran ran = release(args);
    EXPECT_EQ(ran.code, c.code) << c.says << "\n" << ran.output;
    EXPECT_THAT(ran.output, HasSubstr(c.says));
    EXPECT_EQ(fs::exists(out), c.code == 0) << c.says;
  }
}

TEST_F(Pack, TellsCiWhatItPackedInOneJsonObject) {
  writeFile(s.path("payload/install.ps1"), script);
  writeFile(s.path("payload/lib/libtls.so"), std::string(9, 'x') + tooltest::privateKeyPem());
  fs::create_directories(s.path("payload/logs"));
  std::string command = "'" + tooltest::tool + "' pack --json --program '" + program +
                        "' --folder '" + s.path("payload") + "' --allow-key-material lib/libtls.so";
  testsupport::Ran ran =
      testsupport::shellOutput(command + " --out '" + s.path("setup.exe") + "' 2>/dev/null");
  ASSERT_EQ(ran.code, 0) << ran.output;
  boost::json::object o = boost::json::parse(ran.output).as_object();
  EXPECT_EQ(o["ok"], true);
  EXPECT_EQ(o["dry_run"], false);
  EXPECT_EQ(
      o["entries"],
      boost::json::parse(R"([{"name":"install.ps1","size":)" + std::to_string(strlen(script)) +
                         R"(},{"name":"lib/libtls.so","size":128},{"name":"logs/","size":null}])"));
  EXPECT_EQ(o["allowed_key_material"],
            boost::json::parse(R"([{"name":"lib/libtls.so","label":"PRIVATE KEY","offset":9}])"));

  // Refused, it still prints one object, saying why.
  ran = testsupport::shellOutput(command + " --out '" + s.path("setup.exe") + "' 2>/dev/null");
  EXPECT_EQ(ran.code, 1) << ran.output;
  o = boost::json::parse(ran.output).as_object();
  EXPECT_EQ(o["ok"], false);
  EXPECT_THAT(std::string(o["error"].as_string()), HasSubstr("exists (an existing file is never"));
}

TEST_F(Pack, DryRunSaysWhatItWouldWriteAndWritesNothing) {
  writeFile(s.path("payload/install.ps1"), script);
  writeFile(s.path("payload/bin/agent.bin"), std::string(4200, 'a'));
  tooltest::Tree before = tooltest::snapshot(s.path());
  testsupport::Ran ran = release({"pack", "--dry-run", "--program", program, "--folder",
                                  s.path("payload"), "--out", s.path("setup.exe")});
  EXPECT_EQ(ran.code, 0) << ran.output;
  EXPECT_THAT(ran.output, HasSubstr("would write " + s.path("setup.exe") + ": " + program +
                                    " with 2 payload entries appended"));
  EXPECT_THAT(ran.output, HasSubstr("bin/agent.bin"));
  EXPECT_THAT(ran.output, HasSubstr("4.2 KB"));
  EXPECT_EQ(tooltest::snapshot(s.path()), before);
}

TEST_F(Pack, NeverOverwritesTheOutputNorSaysItWould) {
  writeFile(s.path("payload/install.ps1"), script);
  writeFile(s.path("setup.exe"), "an earlier setup");
  for (bool dryRun : {false, true}) {
    std::vector<std::string> args = {
        "pack", "--program", program, "--folder", s.path("payload"), "--out", s.path("setup.exe")};
    if (dryRun) args.push_back("--dry-run");
    testsupport::Ran ran = release(args);
    EXPECT_EQ(ran.code, 1) << "dry run: " << dryRun;
    EXPECT_THAT(ran.output, HasSubstr("never overwritten")) << "dry run: " << dryRun;
    EXPECT_THAT(ran.output, Not(HasSubstr("would write"))) << "dry run: " << dryRun;
    EXPECT_EQ(readFile(s.path("setup.exe")), "an earlier setup") << "dry run: " << dryRun;
  }
}

TEST_F(Pack, RefusesASignedProgramAndPacksTheUnsignedOne) {
  writeFile(s.path("payload/install.ps1"), script);
  writeFile(s.path("signed.exe"), testsupport::signedProgram(tooltest::minimalPe()));
  writeFile(s.path("unsigned.exe"), tooltest::minimalPe());
  testsupport::Ran refused = release({"pack", "--program", s.path("signed.exe"), "--folder",
                                      s.path("payload"), "--out", s.path("setup.exe")});
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.output, HasSubstr("signed already"));
  EXPECT_THAT(refused.output, HasSubstr("then sign the packed setup"));
  EXPECT_FALSE(platform::exists(s.path("setup.exe")));

  testsupport::Ran packed = release({"pack", "--program", s.path("unsigned.exe"), "--folder",
                                     s.path("payload"), "--out", s.path("setup.exe")});
  EXPECT_EQ(packed.code, 0) << packed.output;
  EXPECT_TRUE(readFile(s.path("setup.exe")).starts_with(tooltest::minimalPe()));
}

TEST(PackHelp, SaysToPackBeforeSigning) {
  testsupport::Ran ran = release({"pack", "--help"});
  EXPECT_EQ(ran.code, 0);
  for (const char* says : {"--program", "--folder DIR", "--zip FILE", "--out SETUP", "sign"}) {
    EXPECT_THAT(ran.output, HasSubstr(says));
  }
}

}  // namespace
