// The promote command: a target pointed at a version published before, from the served tree
// alone, checked with the setup's own manifest check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "release_fixture.h"
#include "support/files.h"
#include "support/process.h"
#include "tool_harness.h"

namespace {

using ::testing::HasSubstr;
using testsupport::Ran;
using testsupport::readFile;
using testsupport::writeFile;
using tooltest::release;

// Publishes versions into a scratch tree, points the target stable at one of them with promote,
// and reads the outcome from the exit code, the printed text and check, which loads a target's
// manifest. Promote works from what publish left under site, so in these tests the publishes come
// first and decide what it finds. Where promote is refused, stable must still name the version it
// named before.
class Promote : public tooltest::ReleaseFixture {
 protected:
  // The parameter keys picks the folder of the signing key, while the keyring stays the one in the
  // folder "keys". Passing "other" therefore signs with a key that the keyring lacks.
  Ran promote(const std::string& version, const std::string& target,
              const std::vector<std::string>& extra = {}, const std::string& keys = "keys") {
    std::vector<std::string> args = releaseArgs("promote", version, target, keys, "keys");
    args.insert(args.end(), extra.begin(), extra.end());
    return release(args);
  }
};

TEST_F(Promote, PointsATargetAtAPublishedVersionWithoutItsFiles) {
  ASSERT_EQ(publish("1.4.2", "beta", {"--zstd", "agent.msi", "--mode", "install.ps1=0755"}).code,
            0);
  // With the build folder gone, promote cannot fall back on the source files: what stable lists
  // has to come from site.
  std::filesystem::remove_all(s.path("build"));
  Ran r = promote("1.4.2", "stable");
  ASSERT_EQ(r.code, 0) << r.output;
  for (const char* says : {"ok    artifact agent.msi.zst: ", "stable: (new target) -> 1.4.2",
                           "  added     agent.msi, install.ps1",
                           "promoted tarnel windows-amd64 1.4.2 to stable, verified"}) {
    EXPECT_THAT(r.output, HasSubstr(says));
  }
  auto stable = check("stable");
  auto beta = check("beta");
  ASSERT_TRUE(stable) << stable.error().message();
  ASSERT_TRUE(beta) << beta.error().message();
  EXPECT_EQ(stable->version, "1.4.2");
  // The loop below indexes both lists by stable's count, so unequal sizes must end the test here.
  ASSERT_EQ(stable->artifacts.size(), beta->artifacts.size());
  for (size_t i = 0; i < stable->artifacts.size(); i++) {
    EXPECT_EQ(stable->artifacts[i].name, beta->artifacts[i].name);
    EXPECT_EQ(stable->artifacts[i].sha256, beta->artifacts[i].sha256);
    EXPECT_EQ(stable->artifacts[i].mode, beta->artifacts[i].mode);
  }
}

TEST_F(Promote, DryRunAndJsonSayWhatChanges) {
  ASSERT_EQ(publish("1.4.2", "stable").code, 0);
  // Only agent.msi differs between 1.4.2 and 1.4.3, which is why the JSON below lists it as
  // changed and install.ps1 as unchanged.
  writeFile(s.path("build/agent.msi"), agent + "fixed");
  ASSERT_EQ(publish("1.4.3", "beta").code, 0);
  tooltest::Tree before = tooltest::snapshot(s.path("site"));
  Ran dry = promote("1.4.3", "stable", {"--dry-run"});
  ASSERT_EQ(dry.code, 0) << dry.output;
  EXPECT_THAT(dry.output, HasSubstr("stable: 1.4.2 -> 1.4.3"));
  EXPECT_THAT(dry.output, HasSubstr("dry run: nothing written"));
  EXPECT_EQ(tooltest::snapshot(s.path("site")), before);

  // The shell drops stderr, so json.output holds stdout alone; parse would throw on any text
  // around the JSON value.
  Ran json = testsupport::shellOutput(
      "'" + tooltest::tool + "' promote --json --chain tarnel --platform windows-amd64 " +
      "--version 1.4.3 --target stable --key '" + s.path("keys/release.key") + "' --keyring '" +
      s.path("keys/keyring.pem") + "' --out '" + s.path("site") + "' 2>/dev/null");
  ASSERT_EQ(json.code, 0) << json.output;
  boost::json::object o = boost::json::parse(json.output).as_object();
  EXPECT_EQ(o["ok"], true);
  EXPECT_EQ(o["verified"], true);
  EXPECT_EQ(o["changes"].at("from"), "1.4.2");
  EXPECT_EQ(o["changes"].at("changed"), boost::json::array({"agent.msi"}));
  EXPECT_EQ(o["changes"].at("unchanged"), boost::json::array({"install.ps1"}));
  EXPECT_EQ(check("stable")->version, "1.4.3");
}

TEST_F(Promote, RefusesWhatPublishRefusesAndVersionsThatFailTheirOwnManifest) {
  ASSERT_EQ(release({"keygen", s.path("other")}).code, 0);
  // 1.4.1 is published without agent.msi, so even with --allow-downgrade it is refused, for the
  // artifact that stable would lose.
  ASSERT_EQ(publish("1.4.1", "beta", {}, {s.path("build/install.ps1")}).code, 0);
  ASSERT_EQ(publish("1.4.2", "stable", {"--zstd", "agent.msi"}).code, 0);
  ASSERT_EQ(publish("1.4.3", "beta", {"--zstd", "agent.msi"}).code, 0);
  ASSERT_EQ(publish("1.4.4", "beta", {"--zstd", "agent.msi"}).code, 0);
  ASSERT_EQ(publish("1.4.5", "alpha", {"--zstd", "agent.msi"}, {}, "other", "other").code, 0);
  std::string damaged = s.path("site/tarnel/1.4.4/windows-amd64/agent.msi.zst");
  std::string bytes = readFile(damaged);
  // XOR with 0x55 is sure to change the byte and keeps the length, so the size alone cannot reveal
  // the damage.
  bytes[bytes.size() / 2] ^= 0x55;
  writeFile(damaged, bytes);
  struct Case {
    std::string version;
    std::vector<std::string> extra;
    std::string keys, says;
  } cases[] = {
      {"1.5.0",
       {},
       "keys",
       "1.5.0 is not published: " + s.path("site/tarnel/1.5.0/windows-amd64") + " does not exist"},
      {"1.4.3", {}, "other", "is not in " + s.path("keys/keyring.pem")},
      {"1.4.1", {}, "keys", "1.4.1 is older than 1.4.2, which stable names now"},
      {"1.4.1", {"--allow-downgrade"}, "keys", "stable lists agent.msi now, which 1.4.1 lacks"},
      {"1.4.5", {}, "keys", "1.4.5's manifest does not verify under " + s.path("keys/keyring.pem")},
      {"1.4.4", {}, "keys", "1.4.4 as served fails its own manifest (above)"},
      {"beta", {}, "keys", "bad version name \"beta\""},
  };
  for (const Case& c : cases) {
    refused([&] { return promote(c.version, "stable", c.extra, c.keys); }, c.says);
  }
  EXPECT_EQ(check("stable")->version, "1.4.2");
}

}  // namespace
