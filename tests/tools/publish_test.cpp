// The publish command, checked with the setup's own manifest check and expander.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/install/expand.h"
#include "agent/install/manifest.h"
#include "agent/platform/crypto.h"
#include "agent/platform/platform.h"
#include "agent/selfupdate/keyring.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "tool_harness.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::readFile;
using testsupport::writeFile;
using tooltest::release;

std::string sha256(std::string_view bytes) {
  platform::crypto::Sha256 sha;
  sha.update(bytes);
  return sha.hex();
}

class Publish : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::Ran made = release({"keygen", s.path("keys")});
    ASSERT_EQ(made.code, 0) << made.output;
    script = "Write-Output \"install: ready\"\r\n";
    // Repetitive enough that compression shows, with bytes of every value in it.
    for (int i = 0; i < 20000; i++) agent += std::string(1, static_cast<char>(i % 251)) + "agent ";
    writeFile(s.path("build/install.ps1"), script);
    writeFile(s.path("build/agent.msi"), agent);
  }

  // publish runs the command with the release's usual names and `extra` before the files.
  testsupport::Ran publish(const std::string& version, const std::string& target,
                           std::vector<std::string> extra, const std::vector<std::string>& files) {
    std::vector<std::string> args{"publish",
                                  "--chain",
                                  "tarnel",
                                  "--platform",
                                  "windows-amd64",
                                  "--version",
                                  version,
                                  "--target",
                                  target,
                                  "--key",
                                  s.path("keys/release.key"),
                                  "--out",
                                  s.path("site")};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), files.begin(), files.end());
    return release(args);
  }

  base::Result<install::Manifest> check(const std::string& target) {
    std::string dir = s.path("site/tarnel/" + target + "/windows-amd64/");
    auto ring = selfupdate::NewKeyring({readFile(s.path("keys/keyring.pem"))});
    if (!ring) return ring.error();
    return install::checkManifest(&*ring, "tarnel", "windows-amd64",
                                  readFile(dir + "manifest.json"),
                                  readFile(dir + "manifest.json.sig"));
  }

  testsupport::TempDir s;
  std::string script, agent;
};

TEST_F(Publish, LaysOutAReleaseThatTheSetupVerifiesAndUnpacks) {
  testsupport::Ran ran =
      publish("1.4.2", "stable", {"--zstd", "agent.msi", "--mode", "install.ps1=0755"},
              {s.path("build/install.ps1"), s.path("build/agent.msi")});
  ASSERT_EQ(ran.code, 0) << ran.output;
  EXPECT_THAT(testsupport::filesUnder(s.path("site")),
              ElementsAre("tarnel/1.4.2/windows-amd64/agent.msi.zst",
                          "tarnel/1.4.2/windows-amd64/install.ps1",
                          "tarnel/stable/windows-amd64/manifest.json",
                          "tarnel/stable/windows-amd64/manifest.json.sig"));

  auto m = check("stable");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Version, "1.4.2");
  ASSERT_EQ(m->Artifacts.size(), 2u);
  std::string dir = s.path("site/tarnel/1.4.2/windows-amd64/");
  std::string servedScript = readFile(dir + "install.ps1");
  std::string servedAgent = readFile(dir + "agent.msi.zst");
  EXPECT_EQ(servedScript, script);
  EXPECT_LT(servedAgent.size(), agent.size() / 4);

  const install::Entry& first = m->Artifacts[0];
  EXPECT_EQ(first.Name, "install.ps1");
  EXPECT_EQ(first.Size, static_cast<int64_t>(script.size()));
  EXPECT_EQ(first.SHA256, sha256(script));
  EXPECT_EQ(first.Mode, 0755u);
  const install::Entry& second = m->Artifacts[1];
  EXPECT_EQ(second.Name, "agent.msi.zst");
  EXPECT_EQ(second.Size, static_cast<int64_t>(servedAgent.size()));
  EXPECT_EQ(second.SHA256, sha256(servedAgent));
  EXPECT_EQ(second.Mode, 0u);

  // Keys in record order; an empty mode is left out rather than written as 0.
  std::string text = readFile(s.path("site/tarnel/stable/windows-amd64/manifest.json"));
  size_t chain = text.find("\"chain\""), platform = text.find("\"platform\""),
         version = text.find("\"version\""), artifacts = text.find("\"artifacts\"");
  EXPECT_TRUE(chain < platform && platform < version && version < artifacts) << text;
  EXPECT_EQ(text.find("\"mode\""), text.rfind("\"mode\"")) << text;

  ASSERT_EQ(
      testsupport::shell("zstd -q -d '" + dir + "agent.msi.zst' -o '" + s.path("unzstd") + "'"), 0);
  EXPECT_EQ(readFile(s.path("unzstd")), agent);
  // The setup's own expander, with its window and checksum rules, takes it too.
  ASSERT_TRUE(platform::makeDirs(s.path("client")));
  writeFile(s.path("client/agent.msi.zst"), servedAgent);
  auto expanded = install::expand(s.path("client/agent.msi.zst"), 0644);
  ASSERT_TRUE(expanded) << expanded.error().message();
  EXPECT_EQ(readFile(s.path("client/agent.msi")), agent);
}

TEST_F(Publish, PublishesAgainToAnotherTargetButNeverReplacesAnArtifact) {
  std::vector<std::string> files{s.path("build/install.ps1"), s.path("build/agent.msi")};
  ASSERT_EQ(publish("1.4.2", "beta", {"--zstd", "agent.msi"}, files).code, 0);
  std::string betaManifest = readFile(s.path("site/tarnel/beta/windows-amd64/manifest.json"));

  // Promoting the same files to stable keeps what is there.
  testsupport::Ran promoted = publish("1.4.2", "stable", {"--zstd", "agent.msi"}, files);
  ASSERT_EQ(promoted.code, 0) << promoted.output;
  EXPECT_THAT(promoted.output, HasSubstr("kept"));
  auto m = check("stable");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Artifacts.size(), 2u);

  // Other bytes under a published version are refused, and nothing changes.
  std::vector<std::string> before = testsupport::filesUnder(s.path("site"));
  std::string published = readFile(s.path("site/tarnel/1.4.2/windows-amd64/install.ps1"));
  writeFile(s.path("build/install.ps1"), "exit 1\n");
  testsupport::Ran changed = publish("1.4.2", "beta", {"--zstd", "agent.msi"}, files);
  EXPECT_NE(changed.code, 0);
  EXPECT_THAT(changed.output, HasSubstr("install.ps1 is published already with other bytes"));
  EXPECT_EQ(testsupport::filesUnder(s.path("site")), before);
  EXPECT_EQ(readFile(s.path("site/tarnel/1.4.2/windows-amd64/install.ps1")), published);
  EXPECT_EQ(readFile(s.path("site/tarnel/beta/windows-amd64/manifest.json")), betaManifest);
}

TEST_F(Publish, RefusesWhatClientsWouldRefuseBeforeWritingAnything) {
  for (const char* name : {"other/install.ps1", "manifest.json", "manifest.json.sig", "a\\b", "aux",
                           "nul", "x:stream", "Install.PS1", "agent.msi.zst"}) {
    writeFile(s.path(std::string("odd/") + name), "x");
  }
  struct Case {
    std::string version, target;
    std::vector<std::string> extra, files;
    std::string says;
  } cases[] = {
      {"1.4/2", "stable", {}, {"build/install.ps1"}, "bad version name \"1.4/2\""},
      {".1", "stable", {}, {"build/install.ps1"}, "bad version name \".1\""},
      {"1.4.2", "st able", {}, {"build/install.ps1"}, "bad target name \"st able\""},
      {"1.4.2", "stable", {}, {"odd/manifest.json"}, "\"manifest.json\""},
      {"1.4.2", "stable", {}, {"odd/manifest.json.sig"}, "\"manifest.json.sig\""},
      {"1.4.2", "stable", {}, {"odd/a\\b"}, "holds a path separator"},
      {"1.4.2", "stable", {}, {"odd/"}, "is empty"},
      {"1.4.2", "stable", {}, {"odd/aux"}, "\"aux\""},
      {"1.4.2", "stable", {}, {"odd/nul"}, "\"nul\""},
      {"1.4.2", "stable", {}, {"odd/x:stream"}, "\"x:stream\""},
      {"1.4.2",
       "stable",
       {},
       {"build/install.ps1", "odd/other/install.ps1"},
       "would both be \"install.ps1\""},
      {"1.4.2",
       "stable",
       {},
       {"build/install.ps1", "odd/Install.PS1"},
       "would both be \"Install.PS1\""},
      {"1.4.2",
       "stable",
       {"--zstd", "agent.msi"},
       {"build/agent.msi", "odd/agent.msi.zst"},
       "would both be \"agent.msi.zst\""},
      {"1.4.2", "stable", {"--zstd", "setup.exe"}, {"build/agent.msi"}, "--zstd \"setup.exe\""},
      {"1.4.2", "stable", {"--mode", "install.ps1=0855"}, {"build/install.ps1"}, "NAME=OCTAL"},
      {"1.4.2", "stable", {}, {"build/missing.msi"}, "missing.msi"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> files;
    for (const std::string& f : c.files) files.push_back(s.path(f));
    testsupport::Ran ran = publish(c.version, c.target, c.extra, files);
    EXPECT_EQ(ran.code, 1) << c.says;
    EXPECT_THAT(ran.output, HasSubstr(c.says));
    EXPECT_THAT(testsupport::filesUnder(s.path("site")), testing::IsEmpty()) << c.says;
  }
}

TEST_F(Publish, WritesAnyFileNameAsTheSameJsonString) {
  const std::string name = "notes \"v2\" \xc3\xa9\t\x01.txt";
  writeFile(s.path("build/" + name), "notes");
  testsupport::Ran ran = publish("1.4.2", "stable", {"--zstd", name}, {s.path("build/" + name)});
  ASSERT_EQ(ran.code, 0) << ran.output;
  auto m = check("stable");
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->Artifacts.size(), 1u);
  EXPECT_EQ(m->Artifacts[0].Name, name + ".zst");
  EXPECT_TRUE(platform::exists(s.path("site/tarnel/1.4.2/windows-amd64/" + name + ".zst")));
}

TEST_F(Publish, RefusesAKeyThatIsNotAnEd25519PrivateKey) {
  writeFile(s.path("keys/release.key"), readFile(s.path("keys/keyring.pem")));
  testsupport::Ran ran = publish("1.4.2", "stable", {}, {s.path("build/install.ps1")});
  EXPECT_EQ(ran.code, 1);
  EXPECT_THAT(ran.output, HasSubstr("holds no unencrypted PEM private key"));
  EXPECT_THAT(testsupport::filesUnder(s.path("site")), testing::IsEmpty());
}

TEST(PublishHelp, SaysWhatItWritesAndHowToCallIt) {
  testsupport::Ran ran = release({"publish", "--help"});
  EXPECT_EQ(ran.code, 0);
  for (const char* says : {"--zstd NAME", "--mode NAME=OCTAL", "OUT/CHAIN/VERSION/PLATFORM/",
                           "manifest.json.sig", "tarnel-release publish --chain"}) {
    EXPECT_THAT(ran.output, HasSubstr(says));
  }
  EXPECT_THAT(release({"--help"}).output, HasSubstr("publish"));
}

}  // namespace
