// The sync command: a release tree copied by rclone to a WebDAV server on loopback (rclone's
// own, which keeps no modification times or hashes for its clients) and to a folder, in the
// order that never shows a polling client a manifest naming a file that is not there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/install/manifest.h"
#include "agent/selfupdate/keyring.h"
#include "release_fixture.h"
#include "support/background.h"
#include "support/files.h"
#include "support/https_server.h"
#include "support/process.h"
#include "support/wait.h"
#include "tool_harness.h"

namespace {

using ::testing::HasSubstr;
using testsupport::Ran;
using testsupport::readFile;
using testsupport::readFileIfAny;
using testsupport::writeFile;
using tooltest::release;
using tooltest::snapshot;

namespace fs = std::filesystem;

const std::string stable = "tarnel/stable/windows-amd64/";

// servedAt is the address rclone's log says its server started on, "https://127.0.0.1:PORT",
// or "" before it says so.
std::string servedAt(const std::string& log) {
  const std::string said = "started on ", address = "https://127.0.0.1:";
  size_t start = log.find(said + address);
  if (start == std::string::npos) return "";
  start += said.size();
  size_t port = start + address.size();
  size_t end = log.find_first_not_of("0123456789", port);
  if (end == std::string::npos || end == port || log[end] != '/') return "";
  return log.substr(start, end - start);
}

// Destination is where a test syncs to, as rclone names it, and the folder it lands in.
struct Destination {
  std::string remote, folder;
};

class Sync : public tooltest::ReleaseFixture {
 protected:
  void SetUp() override {
    ReleaseFixture::SetUp();
    fs::create_directories(s.path("served"));
    // Over HTTPS, so that the setup's own fetch (verify --url) reads what sync wrote.
    const std::string& ca = testsupport::trustTestCA();
    std::string log = s.path("webdav.log");
    server_ = std::make_unique<testsupport::Background>(
        std::vector<std::string>{"rclone", "serve", "webdav", "--addr", "127.0.0.1:0", "--cert",
                                 ca + "/server.pem", "--key", ca + "/server.key", "--config",
                                 s.path("rclone.conf"), s.path("served")},
        log);
    std::string said;
    ASSERT_TRUE(testsupport::eventually([&] {
      said = readFileIfAny(log);
      url = servedAt(said);
      return !url.empty();
    })) << said;
    // The remote as a release engineer configures one, by environment; no config file.
    env_ = {"RCLONE_CONFIG=" + s.path("rclone.conf"), "RCLONE_CONFIG_DAV_TYPE=webdav",
            "RCLONE_CONFIG_DAV_URL=" + url};
  }

  std::string url;  // the WebDAV server's, https://127.0.0.1:PORT

  Destination webdav() const { return {"dav:releases", s.path("served/releases")}; }
  Destination folder() const { return {s.path("bucket"), s.path("bucket")}; }

  Ran sync(const Destination& to, const std::vector<std::string>& extra = {},
           const std::string& keyring = "keys") {
    std::vector<std::string> args{"sync",
                                  "--from",
                                  s.path("site"),
                                  "--to",
                                  to.remote,
                                  "--keyring",
                                  s.path(keyring + "/keyring.pem")};
    args.insert(args.end(), extra.begin(), extra.end());
    return tooltest::run(tooltest::tool, args, env_);
  }

  // verifyAt verifies the stable target, in the folder `dir` (--out) or at the server (--url),
  // as the verify command does.
  Ran verifyAt(const std::string& dir, const std::string& where = "--out") {
    return release({"verify", "--keyring", s.path("keys/keyring.pem"), where, dir, "--chain",
                    "tarnel", "--platform", "windows-amd64", "--target", "stable"});
  }

  // republish empties the tree and publishes `version` to stable afresh, as a tree rebuilt
  // elsewhere or pruned would be.
  void republish(const std::string& version) {
    fs::remove_all(s.path("site"));
    Ran r = publish(version, "stable");
    ASSERT_EQ(r.code, 0) << r.output;
  }

 private:
  std::unique_ptr<testsupport::Background> server_;
  std::vector<std::string> env_;
};

TEST_F(Sync, LandsATreeThatVerifiesAtTheDestination) {
  ASSERT_EQ(publish("1.0.0", "stable", {"--zstd", "agent.msi"}).code, 0);
  ASSERT_EQ(publish("1.1.0", "beta").code, 0);
  // The closing step, where setups fetch: nothing there before.
  Ran none = verifyAt(url + "/releases", "--url");
  EXPECT_EQ(none.code, 1) << none.output;
  for (const Destination& to : {webdav(), folder()}) {
    Ran r = sync(to);
    ASSERT_EQ(r.code, 0) << to.remote << "\n" << r.output;
    EXPECT_THAT(r.output, HasSubstr("verified: 2 targets and 2 versions in " + s.path("site")));
    EXPECT_THAT(r.output, HasSubstr("versions: copied 8 new files ("));
    EXPECT_THAT(r.output, HasSubstr("targets: wrote the signature, then the manifest, of "
                                    "tarnel/beta/windows-amd64, tarnel/stable/windows-amd64"));
    EXPECT_EQ(snapshot(to.folder), snapshot(s.path("site"))) << to.remote;
    Ran v = verifyAt(to.folder);
    EXPECT_EQ(v.code, 0) << to.remote << "\n" << v.output;

    // Again: nothing new, and the same tree.
    Ran again = sync(to);
    ASSERT_EQ(again.code, 0) << to.remote << "\n" << again.output;
    EXPECT_THAT(again.output, HasSubstr("versions: copied 0 new files (0 B); 8 there already"));
    EXPECT_EQ(snapshot(to.folder), snapshot(s.path("site"))) << to.remote;
  }
  Ran online = verifyAt(url + "/releases", "--url");
  EXPECT_EQ(online.code, 0) << online.output;
  EXPECT_THAT(online.output, HasSubstr("accepts tarnel/stable/windows-amd64 (version 1.0.0)"));
}

// The storage keeps no times or hashes, and the new pair has the old pair's sizes: a copy that
// compares sizes keeps the old release at the target.
TEST_F(Sync, CopiesChangedTargetManifestsOfTheSameSize) {
  ASSERT_EQ(publish("1.0.0", "stable").code, 0);
  ASSERT_EQ(sync(webdav()).code, 0);
  std::string before = readFile(webdav().folder + "/" + stable + "manifest.json");
  writeFile(s.path("build/install.ps1"), "Write-Output \"install: later\"\r\n");
  ASSERT_EQ(publish("1.0.1", "stable").code, 0);
  std::string after = readFile(s.path("site/" + stable + "manifest.json"));
  ASSERT_EQ(before.size(), after.size());
  ASSERT_NE(before, after);

  Ran r = sync(webdav());
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(snapshot(webdav().folder), snapshot(s.path("site")));
  Ran v = verifyAt(webdav().folder);
  EXPECT_EQ(v.code, 0) << v.output;
  EXPECT_THAT(v.output, HasSubstr("(version 1.0.1)"));
}

TEST_F(Sync, RefusesATreeThatDoesNotVerifyAndCopiesNothing) {
  ASSERT_EQ(publish("1.0.0", "stable").code, 0);
  ASSERT_EQ(release({"keygen", s.path("other")}).code, 0);
  std::string agentPath = s.path("site/tarnel/1.0.0/windows-amd64/agent.msi");
  struct Case {
    std::string keyring, release, check, detail;
    bool damage;
  } cases[] = {
      {"other", "tarnel/stable/windows-amd64", "manifest",
       "selfupdate: signature does not verify against any release key", false},
      {"keys", "tarnel/1.0.0/windows-amd64", "artifact agent.msi",
       "install: artifact does not match the signed manifest: ", true},
  };
  for (const Case& c : cases) {
    if (c.damage) {
      std::string damaged = readFile(agentPath);
      damaged[damaged.size() / 2] ^= 0x55;
      writeFile(agentPath, damaged);
    }
    Ran r = sync(webdav(), {}, c.keyring);
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_THAT(r.output, HasSubstr("FAIL  " + c.release + ": " + c.check + ": " + c.detail));
    EXPECT_THAT(r.output, HasSubstr("fail verification under " + s.path(c.keyring) +
                                    "/keyring.pem (above): nothing was copied"));
    Ran j = sync(webdav(), {"--json"}, c.keyring);
    EXPECT_EQ(j.code, 1) << j.output;
    EXPECT_THAT(j.output,
                HasSubstr("{\"release\":\"" + c.release + "\",\"check\":\"" + c.check + "\""));
    EXPECT_THAT(testsupport::filesUnder(s.path("served")), ::testing::IsEmpty()) << c.release;
  }
}

TEST_F(Sync, RefusesToChangeAPublishedVersion) {
  ASSERT_EQ(publish("1.0.0", "stable").code, 0);
  ASSERT_EQ(sync(webdav()).code, 0);
  tooltest::Tree published = snapshot(webdav().folder);
  // The same version built again, one byte different: every size the same.
  writeFile(s.path("build/install.ps1"), "Write-Output \"install: reads\"\r\n");
  ASSERT_NO_FATAL_FAILURE(republish("1.0.0"));

  Ran r = sync(webdav());
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr("releases holds tarnel/1.0.0/windows-amd64 with another signed "
                                  "manifest than " +
                                  s.path("site") +
                                  ": a published version never changes; publish the change as "
                                  "a new version. Nothing was copied"));
  EXPECT_EQ(snapshot(webdav().folder), published);
}

TEST_F(Sync, RemovesWhatTheTreeNoLongerHoldsOnlyWithDeleteAndLast) {
  ASSERT_EQ(publish("1.0.0", "stable").code, 0);
  ASSERT_EQ(sync(folder()).code, 0);
  ASSERT_NO_FATAL_FAILURE(republish("1.1.0"));

  Ran kept = sync(folder());
  ASSERT_EQ(kept.code, 0) << kept.output;
  EXPECT_THAT(kept.output, HasSubstr("left 4 files at " + folder().remote + " that " +
                                     s.path("site") + " no longer holds; --delete removes them"));
  EXPECT_TRUE(fs::exists(folder().folder + "/tarnel/1.0.0/windows-amd64/agent.msi"));
  EXPECT_THAT(verifyAt(folder().folder).output, HasSubstr("(version 1.1.0)"));

  Ran removed = sync(folder(), {"--delete"});
  ASSERT_EQ(removed.code, 0) << removed.output;
  size_t targets = removed.output.find("targets: wrote");
  size_t gone = removed.output.find("removed 4 files that " + s.path("site") + " no longer holds");
  ASSERT_NE(gone, std::string::npos) << removed.output;
  EXPECT_LT(targets, gone) << removed.output;
  EXPECT_EQ(snapshot(folder().folder), snapshot(s.path("site")));

  // The same run for a script: nothing left to remove now.
  Ran j = sync(folder(), {"--delete", "--json"});
  ASSERT_EQ(j.code, 0) << j.output;
  boost::json::object o = boost::json::parse(j.output).as_object();
  EXPECT_EQ(o["ok"], true);
  EXPECT_EQ(o["delete"], true);
  EXPECT_EQ(o["versions"].at("copied"), 0);
  EXPECT_EQ(o["versions"].at("unchanged"), 4);
  EXPECT_EQ(o["targets"], boost::json::array({"tarnel/stable/windows-amd64"}));
  EXPECT_FALSE(o.contains("removed")) << j.output;
}

// pseudoRandom is `size` bytes that do not repeat, the same for the same seed.
std::string pseudoRandom(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(gen());
  return bytes;
}

// missingNamed lists, when the stable pair at `root` verifies, the files its manifest names
// that are not there whole; nothing when the pair does not verify (yet).
std::vector<std::string> missingNamed(const selfupdate::Keyring& ring, const std::string& root) {
  std::string dir = root + "/" + stable;
  auto m =
      install::checkManifest(&ring, "tarnel", "windows-amd64", readFileIfAny(dir + "manifest.json"),
                             readFileIfAny(dir + "manifest.json.sig"));
  if (!m) return {};
  std::vector<std::string> missing;
  for (const install::Entry& e : m->artifacts) {
    std::string path = root + "/tarnel/" + m->version + "/windows-amd64/" + e.name;
    std::error_code ec;
    if (fs::file_size(path, ec) != static_cast<uintmax_t>(e.size) || ec) {
      missing.push_back(m->version + "/" + e.name);
    }
  }
  return missing;
}

// A client polls the target while a sync replaces 1.0.0 by 1.1.0 and removes 1.0.0: whenever
// the pair it reads verifies, every file the manifest names is there, whole.
TEST_F(Sync, APollingClientNeverSeesAManifestNamingAFileThatIsNotThere) {
  writeFile(s.path("build/agent.msi"), pseudoRandom(24 << 20, 1));
  ASSERT_EQ(publish("1.0.0", "stable").code, 0);
  ASSERT_EQ(sync(webdav()).code, 0);
  writeFile(s.path("build/agent.msi"), pseudoRandom(24 << 20, 2));
  ASSERT_NO_FATAL_FAILURE(republish("1.1.0"));
  auto ring = selfupdate::newKeyring({readFile(s.path("keys/keyring.pem"))});
  ASSERT_TRUE(ring);

  std::atomic<bool> done = false;
  Ran r{};
  std::thread syncing([&] {
    r = sync(webdav(), {"--delete"});
    done = true;
  });
  std::set<std::string> seen;
  while (!done) {
    for (std::string& name : missingNamed(*ring, webdav().folder)) seen.insert(std::move(name));
  }
  syncing.join();
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_THAT(seen, ::testing::IsEmpty());
  EXPECT_THAT(verifyAt(webdav().folder).output, HasSubstr("(version 1.1.0)"));
}

}  // namespace
