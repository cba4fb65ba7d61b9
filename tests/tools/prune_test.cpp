// The prune command: the versions that no target names go, and only they.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "release_fixture.h"
#include "support/files.h"
#include "support/process.h"
#include "tool_harness.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Ran;
using tooltest::release;

namespace fs = std::filesystem;

// Checks which version folders prune deletes and which it keeps. SetUp moves two targets on by one
// version each, so each leaves an older folder behind, and the tests then run prune over the whole
// site folder. Snapshots show the runs that must change nothing, and verify shows that both
// targets still hold together after a real run.
class Prune : public tooltest::ReleaseFixture {
 protected:
  // SetUp leaves 1.4.1 and 1.4.3 named by no target; beta names 1.4.2, and canary, a linked
  // target, names 1.4.4.
  void SetUp() override {
    // GoogleTest calls just this override, so the base's set-up has to be called by hand.
    ReleaseFixture::SetUp();
    // A failed ASSERT here makes GoogleTest skip the test body, so prune does not run on a
    // half-built tree.
    ASSERT_EQ(publish("1.4.1", "beta").code, 0);
    ASSERT_EQ(publish("1.4.2", "beta").code, 0);
    ASSERT_EQ(publish("1.4.3", "canary", {"--atomic-link"}).code, 0);
    ASSERT_EQ(publish("1.4.4", "canary", {"--atomic-link"}).code, 0);
  }

  Ran prune(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"prune", "--out", s.path("site")};
    args.insert(args.end(), extra.begin(), extra.end());
    return release(args);
  }

  std::string versionDir(const std::string& version) {
    return s.path("site/tarnel/" + version + "/windows-amd64");
  }
};

TEST_F(Prune, RemovesTheVersionsThatNoTargetNames) {
  tooltest::Tree before = tooltest::snapshot(s.path("site"));
  Ran dry = prune({"--dry-run"});
  ASSERT_EQ(dry.code, 0) << dry.output;
  for (const char* version : {"1.4.1", "1.4.3"}) {
    EXPECT_THAT(dry.output, HasSubstr("would remove " + versionDir(version) + " ("));
  }
  EXPECT_THAT(dry.output, HasSubstr("dry run: would have pruned 2 version folders"));
  EXPECT_EQ(tooltest::snapshot(s.path("site")), before);

  Ran pruned = prune();
  ASSERT_EQ(pruned.code, 0) << pruned.output;
  EXPECT_THAT(pruned.output, HasSubstr("removed " + versionDir("1.4.1") + " ("));
  EXPECT_THAT(pruned.output, HasSubstr("pruned 2 version folders, freeing "));
  for (const char* version : {"1.4.2", "1.4.4"}) {
    // A kept version must not even be mentioned in the output, let alone removed.
    EXPECT_THAT(pruned.output, Not(HasSubstr(versionDir(version))));
    EXPECT_TRUE(fs::exists(versionDir(version) + "/install.ps1")) << version;
  }
  // The version's own folder has to go too, not just the platform folder inside it.
  EXPECT_FALSE(fs::exists(s.path("site/tarnel/1.4.1")));
  EXPECT_FALSE(fs::exists(s.path("site/tarnel/1.4.3")));
  for (const char* target : {"beta", "canary"}) {
    Ran verified =
        release({"verify", "--keyring", s.path("keys/keyring.pem"), "--out", s.path("site"),
                 "--chain", "tarnel", "--platform", "windows-amd64", "--target", target});
    EXPECT_EQ(verified.code, 0) << verified.output;
  }
  Ran again = prune();
  ASSERT_EQ(again.code, 0) << again.output;
  EXPECT_THAT(again.output, HasSubstr("nothing to prune: a target names every version in "));
}

TEST_F(Prune, RemovesNothingWhileATargetCannotBeRead) {
  std::string manifest = s.path("site/tarnel/beta/windows-amd64/manifest.json");
  // The JSON breaks off after a key, so nobody can tell that beta names 1.4.2. Canary is still
  // readable, yet 1.4.1 and 1.4.3 must stay as well.
  testsupport::writeFile(manifest, "{\"chain\": ");
  tooltest::Tree before = tooltest::snapshot(s.path("site"));
  Ran r = prune();
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.output, HasSubstr(manifest + ": "));
  EXPECT_THAT(r.output,
              HasSubstr("prune removes nothing while it cannot tell which version a target names"));
  EXPECT_EQ(tooltest::snapshot(s.path("site")), before);
}

}  // namespace
