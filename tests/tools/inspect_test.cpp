// The inspect command: what a setup carries, read back as the setup reads it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/pe_builder.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "tool_harness.h"

namespace {

using ::testing::HasSubstr;
using testsupport::Ran;
using testsupport::readFile;
using testsupport::writeFile;
using tooltest::release;

class Inspect : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* keys : {"old", "new"}) ASSERT_EQ(release({"keygen", s.path(keys)}).code, 0);
    ASSERT_EQ(release({"keyring", "add", s.path("online/keyring.pem"), s.path("old/keyring.pem"),
                       s.path("new/keyring.pem")})
                  .code,
              0);
  }

  std::vector<std::string> fingerprints() {
    Ran listed = release({"keyring", "list", s.path("online/keyring.pem")});
    std::vector<std::string> fps;
    for (size_t at = listed.output.find("SHA256:"); at != std::string::npos;
         at = listed.output.find("SHA256:", at + 1)) {
      fps.push_back(listed.output.substr(at, listed.output.find('\n', at) - at));
    }
    return fps;
  }

  // json runs inspect --json and parses what it printed on standard output alone.
  boost::json::object json(const std::string& setup) {
    Ran r = testsupport::shellOutput("'" + tooltest::tool + "' inspect --json '" + setup +
                                     "' 2>/dev/null");
    EXPECT_EQ(r.code, 0) << r.output;
    return boost::json::parse(r.output).as_object();
  }

  testsupport::TempDir s;
};

TEST_F(Inspect, ShowsTheBuildTheEntriesAndTheKeysOfAnOnlineSetup) {
  std::string setup = s.path("setup.exe");
  ASSERT_EQ(release({"pack", "--program", TARNEL_SETUP_BINARY, "--folder", s.path("online"),
                     "--out", setup})
                .code,
            0);
  std::vector<std::string> fps = fingerprints();
  ASSERT_EQ(fps.size(), 2u);
  Ran r = release({"inspect", setup});
  ASSERT_EQ(r.code, 0) << r.output;
  for (const std::string& says :
       {std::string("ELF image"), std::string("certificate table: none (not signed)"),
        std::string("built as: version " TARNEL_VERSION
                    ", release server " TARNEL_RELEASE_BASE_URL),
        std::string("payload: 1 entry\n"), std::string("keyring.pem"), std::string("226 B"),
        "keyring.pem: 2 keys: " + fps[0] + ", " + fps[1],
        std::string("installs: online, the stable release verified with keyring.pem")}) {
    EXPECT_THAT(r.output, HasSubstr(says));
  }

  boost::json::object j = json(setup);
  EXPECT_EQ(j["version"], TARNEL_VERSION);
  EXPECT_EQ(j["base_url"], TARNEL_RELEASE_BASE_URL);
  EXPECT_EQ(j["image"], "ELF");
  EXPECT_TRUE(j["certificate_table"].is_null());
  EXPECT_EQ(j["installs"], "online");
  EXPECT_EQ(j["keyring"], boost::json::array({fps[0], fps[1]}));
  ASSERT_EQ(j["entries"].as_array().size(), 1u);
  EXPECT_EQ(j["entries"].as_array()[0].at("name"), "keyring.pem");
  EXPECT_EQ(j["entries"].as_array()[0].at("size"), 226);
}

TEST_F(Inspect, ShowsASignedSetupsCertificateTableAndItsPayloadBeforeIt) {
  writeFile(s.path("image.exe"), tooltest::minimalPe());
  writeFile(s.path("offline/install.ps1"), "exit 0\n");
  writeFile(s.path("offline/bin/agent.bin"), std::string(5000, 'a'));
  std::string setup = s.path("setup.exe");
  Ran packed = release(
      {"pack", "--program", s.path("image.exe"), "--folder", s.path("offline"), "--out", setup});
  ASSERT_EQ(packed.code, 0) << packed.output;
  std::string image = testsupport::signedProgram(readFile(setup));
  writeFile(setup, image);
  uint64_t table = image.size() - testsupport::certificateTable().size();

  Ran r = release({"inspect", setup});
  ASSERT_EQ(r.code, 0) << r.output;
  for (const std::string& says :
       {std::string("PE image"), "certificate table: at offset " + std::to_string(table),
        std::string("built as: version 9.9.9, release server https://pe.example"),
        std::string("payload: 2 entries"), std::string("bin/agent.bin"), std::string("5.0 KB"),
        std::string("installs: from the payload, running its install.ps1")}) {
    EXPECT_THAT(r.output, HasSubstr(says));
  }
  boost::json::object j = json(setup);
  EXPECT_EQ(j["certificate_table"], table);
  EXPECT_EQ(j["installs"], "payload");
  EXPECT_FALSE(j.contains("keyring"));
}

TEST_F(Inspect, SaysWhenAProgramCarriesNothing) {
  Ran r = release({"inspect", TARNEL_SETUP_BINARY});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("payload: none (this program carries no install"));
  EXPECT_TRUE(json(TARNEL_SETUP_BINARY)["entries"].is_null());

  writeFile(s.path("notes.txt"), "not a program");
  r = release({"inspect", s.path("notes.txt")});
  EXPECT_THAT(r.output, HasSubstr("not a program image"));
  EXPECT_THAT(r.output, HasSubstr("no build record"));
}

}  // namespace
