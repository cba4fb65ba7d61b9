// The publish command, checked with the setup's own manifest check and expander.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "agent/install/expand.h"
#include "agent/install/manifest.h"
#include "agent/platform/crypto.h"
#include "agent/platform/platform.h"
#include "agent/selfupdate/keyring.h"
#include "release_fixture.h"
#include "support/child.h"
#include "support/files.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/temp_dir.h"
#include "tool_harness.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Ran;
using testsupport::readFile;
using testsupport::writeFile;
using tooltest::release;

std::string sha256(std::string_view bytes) {
  platform::crypto::Sha256 sha;
  sha.update(bytes);
  return sha.hex();
}

using Publish = tooltest::ReleaseFixture;

TEST_F(Publish, LaysOutAReleaseThatTheSetupVerifiesAndUnpacks) {
  testsupport::Ran ran =
      publish("1.4.2", "stable", {"--zstd", "agent.msi", "--mode", "install.ps1=0755"},
              {s.path("build/install.ps1"), s.path("build/agent.msi")});
  ASSERT_EQ(ran.code, 0) << ran.output;
  EXPECT_THAT(testsupport::filesUnder(s.path("site")),
              ElementsAre("tarnel/1.4.2/windows-amd64/agent.msi.zst",
                          "tarnel/1.4.2/windows-amd64/install.ps1",
                          "tarnel/1.4.2/windows-amd64/manifest.json",
                          "tarnel/1.4.2/windows-amd64/manifest.json.sig",
                          "tarnel/stable/windows-amd64/manifest.json",
                          "tarnel/stable/windows-amd64/manifest.json.sig"));
  // The version keeps its own signed record, listing the same artifacts.
  auto record = check("1.4.2");
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->version, "1.4.2");
  EXPECT_EQ(record->artifacts.size(), 2u);

  auto m = check("stable");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "1.4.2");
  ASSERT_EQ(m->artifacts.size(), 2u);
  std::string dir = s.path("site/tarnel/1.4.2/windows-amd64/");
  std::string servedScript = readFile(dir + "install.ps1");
  std::string servedAgent = readFile(dir + "agent.msi.zst");
  EXPECT_EQ(servedScript, script);
  EXPECT_LT(servedAgent.size(), agent.size() / 4);

  const install::Entry& first = m->artifacts[0];
  EXPECT_EQ(first.name, "install.ps1");
  EXPECT_EQ(first.size, static_cast<int64_t>(script.size()));
  EXPECT_EQ(first.sha256, sha256(script));
  EXPECT_EQ(first.mode, 0755u);
  const install::Entry& second = m->artifacts[1];
  EXPECT_EQ(second.name, "agent.msi.zst");
  EXPECT_EQ(second.size, static_cast<int64_t>(servedAgent.size()));
  EXPECT_EQ(second.sha256, sha256(servedAgent));
  EXPECT_EQ(second.mode, 0u);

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

TEST_F(Publish, CompressesManyArtifactsAtOnceEachIntoItsOwnFrame) {
  // Sizes on both sides of the one from which zstd's workers share a file, and a copied file
  // among the compressed ones, so that results out of order would be listed wrongly.
  std::vector<std::string> files{s.path("build/install.ps1")};
  std::vector<std::string> extra;
  std::vector<std::string> contents;
  for (size_t size : {size_t{17} << 20, size_t{70000}, size_t{1}, size_t{300000}, size_t{0}}) {
    std::string name = "part" + std::to_string(contents.size()) + ".bin";
    std::string bytes;
    for (uint32_t i = 0; bytes.size() < size; i++) bytes += std::to_string(i * 2654435761u) + name;
    bytes.resize(size);
    writeFile(s.path("build/" + name), bytes);
    files.push_back(s.path("build/" + name));
    if (contents.size() != 2) extra.insert(extra.end(), {"--zstd", name});
    contents.push_back(bytes);
  }
  Ran ran = publish("1.4.2", "stable", extra, files);
  ASSERT_EQ(ran.code, 0) << ran.output;
  EXPECT_THAT(ran.output, HasSubstr("compressing 4 artifacts: 18.2 MB in "));
  auto m = check("stable");
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->artifacts.size(), files.size());
  std::string dir = s.path("site/tarnel/1.4.2/windows-amd64/");
  ASSERT_TRUE(platform::makeDirs(s.path("client")));
  for (size_t i = 0; i < contents.size(); i++) {
    const install::Entry& e = m->artifacts[i + 1];
    std::string name = "part" + std::to_string(i) + ".bin";
    EXPECT_EQ(e.name, i == 2 ? name : name + ".zst");
    std::string served = readFile(dir + e.name);
    EXPECT_EQ(e.sha256, sha256(served)) << e.name;
    // Each frame is one the setup's own expander takes back to its file.
    writeFile(s.path("client/" + e.name), served);
    if (i != 2) {
      auto expanded = install::expand(s.path("client/" + e.name), 0644);
      ASSERT_TRUE(expanded) << e.name << ": " << expanded.error().message();
    }
    EXPECT_TRUE(readFile(s.path("client/" + name)) == contents[i]) << name;
  }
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
  EXPECT_EQ(m->artifacts.size(), 2u);

  // Other bytes under a published version are refused, and nothing changes.
  std::vector<std::string> before = testsupport::filesUnder(s.path("site"));
  std::string published = readFile(s.path("site/tarnel/1.4.2/windows-amd64/install.ps1"));
  writeFile(s.path("build/install.ps1"), "exit 1\n");
  testsupport::Ran changed = publish("1.4.2", "beta", {"--zstd", "agent.msi"}, files);
  EXPECT_NE(changed.code, 0);
  EXPECT_THAT(changed.output, HasSubstr("install.ps1 is published already with other content"));
  EXPECT_EQ(testsupport::filesUnder(s.path("site")), before);
  EXPECT_EQ(readFile(s.path("site/tarnel/1.4.2/windows-amd64/install.ps1")), published);
  EXPECT_EQ(readFile(s.path("site/tarnel/beta/windows-amd64/manifest.json")), betaManifest);
}

TEST_F(Publish, APublishedVersionNeverChanges) {
  writeFile(s.path("build/notes.txt"), "what is new");
  std::vector<std::string> options{"--zstd", "agent.msi", "--mode", "install.ps1=0755"};
  ASSERT_EQ(publish("1.3.0", "beta", options).code, 0);
  struct Case {
    std::vector<std::string> extra, files;
    std::string says;
  } cases[] = {
      {options,
       {s.path("build/install.ps1"), s.path("build/agent.msi"), s.path("build/notes.txt")},
       "this publish adds notes.txt"},
      {{"--mode", "install.ps1=0755"},
       {s.path("build/install.ps1")},
       "this publish leaves out agent.msi.zst"},
      {{"--zstd", "agent.msi"}, builds(), "this publish changes install.ps1"},
  };
  for (const Case& c : cases) {
    refused([&] { return publish("1.3.0", "canary", c.extra, c.files); },
            "1.3.0 is published with 2 artifacts; publish the change as a new version (" + c.says +
                ")");
  }

  // The same files again change nothing in the version's folder.
  tooltest::Tree version = tooltest::snapshot(s.path("site/tarnel/1.3.0"));
  Ran again = publish("1.3.0", "stable", options);
  ASSERT_EQ(again.code, 0) << again.output;
  EXPECT_THAT(again.output,
              HasSubstr("1.3.0 is published with these artifacts already: its manifest stays"));
  EXPECT_EQ(check("stable")->version, "1.3.0");
  tooltest::Tree before = tooltest::snapshot(s.path("site"));
  Ran same = publish("1.3.0", "beta", options);
  ASSERT_EQ(same.code, 0) << same.output;
  EXPECT_THAT(same.output, HasSubstr("beta names 1.3.0 already, with these artifacts, signed by "
                                     "this key: nothing to do"));
  EXPECT_EQ(tooltest::snapshot(s.path("site")), before);
  EXPECT_EQ(tooltest::snapshot(s.path("site/tarnel/1.3.0")), version);
}

TEST_F(Publish, SaysWhatChangesAtTheTargetAndChecksWhatItWrote) {
  ASSERT_EQ(publish("1.4.2", "stable", {"--zstd", "agent.msi"}).code, 0);
  writeFile(s.path("build/install.ps1"), "exit 0\r\n");
  writeFile(s.path("build/notes.txt"), "what is new");
  Ran r =
      publish("1.4.3", "stable", {"--zstd", "agent.msi"},
              {s.path("build/install.ps1"), s.path("build/agent.msi"), s.path("build/notes.txt")});
  ASSERT_EQ(r.code, 0) << r.output;
  for (const char* says :
       {"stable: 1.4.2 -> 1.4.3\n", "  added     notes.txt\n", "  changed   install.ps1\n",
        "  unchanged agent.msi\n", "ok    artifact agent.msi.zst: ", "ok    artifact notes.txt: ",
        "published tarnel windows-amd64 1.4.3 to stable: 3 artifacts, "}) {
    EXPECT_THAT(r.output, HasSubstr(says));
  }
  // The signature is renamed into place right before the manifest, nothing between them.
  std::string dir = s.path("site/tarnel/stable/windows-amd64/");
  EXPECT_THAT(r.output,
              HasSubstr("wrote " + dir + "manifest.json.sig\nwrote " + dir + "manifest.json\n"));
}

// A key rotation as the README describes it: setups that trust the old and the new key are
// shipped first; releases signed by either install with them, and setups that trust only the
// old key refuse releases signed by the new one, so moving a target to another key takes
// --allow-new-key.
TEST_F(Publish, AKeyRotationKeepsTheSetupsThatTrustBothKeysInstalling) {
  ASSERT_EQ(release({"keygen", s.path("new")}).code, 0);
  ASSERT_EQ(release({"keyring", "add", s.path("both/keyring.pem"), s.path("keys/keyring.pem"),
                     s.path("new/keyring.pem")})
                .code,
            0);
  std::string oldKey = fingerprintOf("keys"), newKey = fingerprintOf("new");
  ASSERT_EQ(publish("1.4.2", "stable", {}, {}, "keys", "keys").code, 0);
  EXPECT_TRUE(check("stable", "both"));
  // Signing with the new key under the old keyring is refused: those setups would refuse it.
  Ran early = publish("1.4.3", "stable", {}, {}, "new", "keys");
  EXPECT_EQ(early.code, 1);
  EXPECT_THAT(early.output, HasSubstr("is not in " + s.path("keys/keyring.pem")));
  refused([&] { return publish("1.4.3", "stable", {}, {}, "new", "both"); },
          "stable is signed by " + oldKey + " now, and this release by " + newKey +
              ": setups that carry only " + oldKey + " can no longer verify stable");

  Ran rotated = publish("1.4.3", "stable", {"--allow-new-key"}, {}, "new", "both");
  ASSERT_EQ(rotated.code, 0) << rotated.output;
  EXPECT_THAT(rotated.output,
              HasSubstr("--allow-new-key: stable moves from " + oldKey + " to " + newKey +
                        "; setups that carry only " + oldKey + " can no longer verify it"));
  auto both = check("stable", "both");
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(both->version, "1.4.3");
  auto oldOnly = check("stable", "keys");
  ASSERT_FALSE(oldOnly);
  EXPECT_THAT(oldOnly.error().message(), HasSubstr("signature does not verify"));
  // Releases signed by the same key as before need no flag.
  ASSERT_EQ(publish("1.4.4", "stable", {}, {}, "new", "both").code, 0);
  EXPECT_TRUE(check("stable", "both"));
}

TEST_F(Publish, SwapsALinkToTheTargetsFolderWithAtomicLink) {
  ASSERT_EQ(publish("1.4.2", "stable").code, 0);
  std::string target = s.path("site/tarnel/stable");
  Ran first = publish("1.4.3", "stable", {"--atomic-link"});
  ASSERT_EQ(first.code, 0) << first.output;
  EXPECT_THAT(first.output, HasSubstr("moved the folder " + target + "/windows-amd64 aside"));
  EXPECT_EQ(tooltest::snapshot(target),
            (tooltest::Tree{{".windows-amd64.1.4.3.1", "folder"},
                            {".windows-amd64.1.4.3.1/manifest.json",
                             readFile(target + "/.windows-amd64.1.4.3.1/manifest.json")},
                            {".windows-amd64.1.4.3.1/manifest.json.sig",
                             readFile(target + "/.windows-amd64.1.4.3.1/manifest.json.sig")},
                            {"windows-amd64", "link to .windows-amd64.1.4.3.1"}}));
  // The next swap leaves only the new folder, and the target verifies through the link.
  Ran second = publish("1.4.4", "stable", {"--atomic-link"});
  ASSERT_EQ(second.code, 0) << second.output;
  EXPECT_THAT(second.output,
              HasSubstr("linked " + target + "/windows-amd64 to .windows-amd64.1.4.4.1"));
  tooltest::Tree after = tooltest::snapshot(target);
  EXPECT_EQ(after.size(), 4u);
  EXPECT_EQ(after["windows-amd64"], "link to .windows-amd64.1.4.4.1");
  auto m = check("stable");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "1.4.4");
}

TEST_F(Publish, DryRunSaysWhatItWouldWriteAndWritesNothing) {
  ASSERT_EQ(publish("1.4.2", "stable", {"--zstd", "agent.msi"}).code, 0);
  tooltest::Tree before = tooltest::snapshot(s.path());
  Ran r = publish("1.4.3", "stable", {"--zstd", "agent.msi", "--dry-run"});
  ASSERT_EQ(r.code, 0) << r.output;
  std::string dir = s.path("site/tarnel/1.4.3/windows-amd64/");
  for (const std::string& says :
       {"would write " + dir + "agent.msi.zst (" + s.path("build/agent.msi") +
            ", 140.0 KB, compressed at level 9)",
        "would write " + dir + "install.ps1", std::string("stable: 1.4.2 -> 1.4.3"),
        std::string("  unchanged install.ps1"), std::string("dry run: nothing written")}) {
    EXPECT_THAT(r.output, HasSubstr(says));
  }
  EXPECT_EQ(tooltest::snapshot(s.path()), before);
}

TEST_F(Publish, TellsCiEverythingInOneJsonObject) {
  Ran r = testsupport::shellOutput(
      "'" + tooltest::tool + "' publish --json --chain tarnel --platform windows-amd64 --version " +
      "1.4.2 --target stable --key '" + s.path("keys/release.key") + "' --keyring '" +
      s.path("keys/keyring.pem") + "' --out '" + s.path("site") + "' --zstd agent.msi '" +
      s.path("build/install.ps1") + "' '" + s.path("build/agent.msi") + "' 2>/dev/null");
  ASSERT_EQ(r.code, 0) << r.output;
  boost::json::object o = boost::json::parse(r.output).as_object();
  EXPECT_EQ(o["ok"], true);
  EXPECT_EQ(o["verified"], true);
  EXPECT_EQ(o["version"], "1.4.2");
  EXPECT_EQ(o["changes"].at("added"), boost::json::array({"agent.msi", "install.ps1"}));
  EXPECT_TRUE(o["changes"].at("from").is_null());
  ASSERT_EQ(o["artifacts"].as_array().size(), 2u);
  const boost::json::value& agentEntry = o["artifacts"].as_array()[1];
  EXPECT_EQ(agentEntry.at("name"), "agent.msi.zst");
  EXPECT_EQ(agentEntry.at("state"), "new");
  EXPECT_EQ(agentEntry.at("sha256").as_string(),
            sha256(readFile(s.path("site/tarnel/1.4.2/windows-amd64/agent.msi.zst"))));
}

TEST_F(Publish, TellsCiWhatADryRunWouldWrite) {
  ASSERT_EQ(publish("1.4.2", "stable", {"--zstd", "agent.msi"}).code, 0);
  tooltest::Tree before = tooltest::snapshot(s.path());
  Ran r = testsupport::shellOutput(
      "'" + tooltest::tool + "' publish --json --dry-run --chain tarnel --platform " +
      "windows-amd64 --version 1.4.3 --target stable --key '" + s.path("keys/release.key") +
      "' --keyring '" + s.path("keys/keyring.pem") + "' --out '" + s.path("site") +
      "' --zstd agent.msi '" + s.path("build/install.ps1") + "' '" + s.path("build/agent.msi") +
      "' 2>/dev/null");
  ASSERT_EQ(r.code, 0) << r.output;
  boost::json::object o = boost::json::parse(r.output).as_object();
  EXPECT_EQ(o["dry_run"], true);
  EXPECT_EQ(o["changes"].at("from"), "1.4.2");
  EXPECT_EQ(o["changes"].at("unchanged"), boost::json::array({"install.ps1"}));
  ASSERT_EQ(o["artifacts"].as_array().size(), 2u);
  const boost::json::value& agentEntry = o["artifacts"].as_array()[1];
  EXPECT_EQ(agentEntry.at("name"), "agent.msi.zst");
  EXPECT_EQ(agentEntry.at("input_size").to_number<uint64_t>(), agent.size());
  EXPECT_EQ(agentEntry.at("compressed"), true);
  EXPECT_EQ(tooltest::snapshot(s.path()), before);
}

TEST_F(Publish, ShowsProgressOnATerminalAndPlainLinesOtherwise) {
  std::string big;
  for (int i = 0; big.size() < (3 << 20); i++) big += std::to_string(i) + " agent ";
  writeFile(s.path("build/agent.msi"), big);
  Ran plain = publish("1.4.2", "stable", {"--zstd", "agent.msi"});
  ASSERT_EQ(plain.code, 0) << plain.output;
  EXPECT_THAT(plain.output, HasSubstr("compressing " + s.path("build/agent.msi") + ": 3.1 MB in "));
  EXPECT_THAT(plain.output, HasSubstr("checking " + s.path("build/agent.msi") + ": 3.1 MB in "));
  // A small file is done before anyone could read about it.
  EXPECT_THAT(plain.output, Not(HasSubstr("copying ")));

  testsupport::Pty terminal;
  std::vector<std::string> args{tooltest::tool,
                                "publish",
                                "--chain",
                                "tarnel",
                                "--platform",
                                "windows-amd64",
                                "--version",
                                "1.4.3",
                                "--target",
                                "stable",
                                "--key",
                                s.path("keys/release.key"),
                                "--keyring",
                                s.path("keys/keyring.pem"),
                                "--out",
                                s.path("site"),
                                "--zstd",
                                "agent.msi",
                                s.path("build/install.ps1"),
                                s.path("build/agent.msi")};
  testsupport::Child child(
      [&] {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        return 127;
      },
      &terminal);
  EXPECT_TRUE(terminal.waitForRaw(
      [](std::string_view raw) { return raw.find("published tarnel") != std::string_view::npos; }));
  ASSERT_EQ(child.wait(), 0) << terminal.raw();
  std::string raw = terminal.raw();
  EXPECT_THAT(raw, HasSubstr("\r\x1b[Kcompressing " + s.path("build/agent.msi") + " ["));
  EXPECT_THAT(raw, HasSubstr(" of 3.1 MB, "));
  EXPECT_THAT(raw, HasSubstr("/s, "));
  EXPECT_THAT(raw, HasSubstr(" left"));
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
