// The list command: what a release tree holds, with the key that signed each manifest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>

#include "release_fixture.h"
#include "support/files.h"
#include "support/process.h"
#include "tool_harness.h"

namespace {

using ::testing::HasSubstr;
using testsupport::Ran;
using tooltest::release;

class List : public tooltest::ReleaseFixture {
 protected:
  void SetUp() override {
    ReleaseFixture::SetUp();
    ASSERT_EQ(release({"keygen", s.path("other")}).code, 0);
    ASSERT_EQ(publish("1.4.2", "stable", {"--zstd", "agent.msi"}).code, 0);
    ASSERT_EQ(publish("1.4.2", "beta", {"--zstd", "agent.msi"}).code, 0);
    ASSERT_EQ(publish("1.5.0", "canary", {}, {}, "other", "other").code, 0);
  }

  // keyOf is the fingerprint of the one key in `keys`/keyring.pem, as keyring list prints it.
  std::string keyOf(const std::string& keys) {
    Ran listed = release({"keyring", "list", s.path(keys + "/keyring.pem")});
    return listed.output.substr(3, listed.output.find('\n') - 3);
  }
};

TEST_F(List, ShowsTargetsVersionsAndTheirSigningKeys) {
  Ran r = release({"list", "--out", s.path("site")});
  ASSERT_EQ(r.code, 0) << r.output;
  std::string key = keyOf("keys");
  std::string other = keyOf("other");
  ASSERT_NE(key, other);
  for (const std::string& says : {
           std::string("tarnel windows-amd64\n"),
           "  target  stable -> 1.4.2 (install.ps1, agent.msi.zst), signed by " + key + "\n",
           "  target  canary -> 1.5.0 (install.ps1, agent.msi), signed by " + other + "\n",
           "  version 1.4.2 (install.ps1, agent.msi.zst), signed by " + key +
               "; named by beta, stable\n",
           "  version 1.5.0 (install.ps1, agent.msi), signed by " + other + "; named by canary\n",
       }) {
    EXPECT_THAT(r.output, HasSubstr(says));
  }
}

TEST_F(List, TellsCiTheSameInOneJsonObject) {
  Ran r = release({"list", "--json", "--out", s.path("site")});
  ASSERT_EQ(r.code, 0) << r.output;
  boost::json::object o = boost::json::parse(r.output).as_object();
  ASSERT_EQ(o["targets"].as_array().size(), 3u);
  ASSERT_EQ(o["versions"].as_array().size(), 2u);
  const boost::json::value& canary = o["targets"].as_array()[1];
  EXPECT_EQ(canary.at("name"), "canary");
  EXPECT_EQ(canary.at("version"), "1.5.0");
  EXPECT_EQ(canary.at("signing_key").as_string(), keyOf("other"));
  const boost::json::value& version = o["versions"].as_array()[0];
  EXPECT_EQ(version.at("name"), "1.4.2");
  EXPECT_EQ(version.at("named_by"), boost::json::array({"beta", "stable"}));
  EXPECT_EQ(version.at("artifacts"), boost::json::array({"install.ps1", "agent.msi.zst"}));
}

TEST_F(List, SaysWhichSignatureIsInvalidAndFails) {
  std::string manifest = s.path("site/tarnel/stable/windows-amd64/manifest.json");
  std::string text = testsupport::readFile(manifest);
  size_t at = text.find("1.4.2");
  ASSERT_NE(at, std::string::npos);
  testsupport::writeFile(manifest, text.replace(at, 5, "1.4.9"));
  std::string key = keyOf("keys");
  Ran r = release({"list", "--out", s.path("site")});
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_THAT(r.output,
              HasSubstr("  target  stable -> 1.4.9 (install.ps1, agent.msi.zst), its signature is "
                        "invalid: it does not verify under the key the manifest records (" +
                        key + "); the manifest or its signature was changed after signing\n"));
  // The others are listed as before.
  EXPECT_THAT(
      r.output,
      HasSubstr("  target  beta -> 1.4.2 (install.ps1, agent.msi.zst), signed by " + key + "\n"));
  EXPECT_THAT(r.output, HasSubstr("tarnel-release: list: setups refuse the manifest of "
                                  "tarnel/stable/windows-amd64 (above)"));

  Ran j = release({"list", "--json", "--out", s.path("site")});
  EXPECT_EQ(j.code, 1) << j.output;
  EXPECT_THAT(j.output, HasSubstr("\"problem\":\"its signature is invalid"));
}

TEST_F(List, RefusesAMissingTree) {
  Ran r = release({"list", "--out", s.path("nowhere")});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.output, HasSubstr("list: " + s.path("nowhere") + " does not exist"));
}

}  // namespace
