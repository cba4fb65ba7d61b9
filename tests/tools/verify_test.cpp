// The verify command: a published release checked as a setup would, on disk and over HTTPS,
// against a good tree and each kind of damage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/platform/crypto.h"
#include "agent/platform/platform.h"
#include "release_fixture.h"
#include "support/files.h"
#include "support/https_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "tool_harness.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Ran;
using testsupport::readFile;
using testsupport::writeFile;
using tooltest::release;

namespace fs = std::filesystem;

const std::string stable = "tarnel/stable/windows-amd64/";
const std::string version = "tarnel/1.4.2/windows-amd64/";

std::string sha256(std::string_view bytes) {
  platform::crypto::Sha256 sha;
  sha.update(bytes);
  return sha.hex();
}

class Verify : public tooltest::ReleaseFixture {
 protected:
  void SetUp() override {
    ReleaseFixture::SetUp();
    ASSERT_EQ(release({"keygen", s.path("other")}).code, 0);
    ASSERT_EQ(publish("1.4.2", "stable", {"--zstd", "agent.msi"}).code, 0);
    ASSERT_EQ(publish("1.4.3", "beta", {"--zstd", "agent.msi"}).code, 0);
  }

  Ran verify(const std::vector<std::string>& where, const std::string& keyring = "keys") {
    std::vector<std::string> args{"verify",        "--keyring", s.path(keyring + "/keyring.pem"),
                                  "--chain",       "tarnel",    "--platform",
                                  "windows-amd64", "--target",  "stable"};
    args.insert(args.end(), where.begin(), where.end());
    return release(args);
  }

  // damaged is a copy of the good tree, changed by `damage`.
  std::string damaged(const std::string& name,
                      const std::function<void(const std::string&)>& damage) {
    fs::copy(s.path("site"), s.path(name), fs::copy_options::recursive);
    damage(s.path(name) + "/");
    return s.path(name);
  }

  // signedManifest writes a manifest listing `artifacts` (a JSON array's elements) for 1.4.2 at
  // the stable target of `site`, signed with the release key.
  void signedManifest(const std::string& site, const std::string& artifacts) {
    std::string path = site + stable + "manifest.json";
    writeFile(path,
              "{\"chain\": \"tarnel\", \"platform\": \"windows-amd64\", \"version\": \"1.4.2\", "
              "\"artifacts\": [" +
                  artifacts + "]}\n");
    ASSERT_EQ(release({"sign", s.path("keys/release.key"), path}).code, 0);
  }

  std::string entry(const std::string& name, std::string_view bytes) {
    return "{\"name\": \"" + name + "\", \"sha256\": \"" + sha256(bytes) +
           "\", \"size\": " + std::to_string(bytes.size()) + "}";
  }
};

TEST_F(Verify, AcceptsTheTreeThatPublishWrote) {
  Ran r = verify({"--out", s.path("site")});
  ASSERT_EQ(r.code, 0) << r.output;
  for (const std::string& says :
       {std::string("ok    signature: verifies under SHA256:"),
        std::string("ok    manifest: tarnel/stable/windows-amd64: tarnel windows-amd64 version "
                    "1.4.2, 2 artifacts"),
        std::string("ok    script: install.ps1 is listed uncompressed"),
        "ok    artifact install.ps1: " +
            std::to_string(readFile(s.path("build/install.ps1")).size()) + " B, sha256 matches",
        std::string("ok    artifact agent.msi.zst: "),
        std::string("expands to agent.msi (140.0 KB)"),
        "verified: a setup that carries " + s.path("keys/keyring.pem") +
            " accepts tarnel/stable/windows-amd64 (version 1.4.2)"}) {
    EXPECT_THAT(r.output, HasSubstr(says));
  }
  EXPECT_EQ(r.output.find("FAIL"), std::string::npos) << r.output;

  Ran j = testsupport::shellOutput("'" + tooltest::tool + "' verify --json --keyring '" +
                                   s.path("keys/keyring.pem") + "' --out '" + s.path("site") +
                                   "' --chain tarnel --platform windows-amd64 --target stable "
                                   "2>/dev/null");
  ASSERT_EQ(j.code, 0) << j.output;
  boost::json::object o = boost::json::parse(j.output).as_object();
  EXPECT_EQ(o["ok"], true);
  EXPECT_EQ(o["version"], "1.4.2");
  ASSERT_EQ(o["checks"].as_array().size(), 5u);
  EXPECT_EQ(o["checks"].as_array()[4].at("check"), "artifact agent.msi.zst");
}

TEST_F(Verify, RefusesEachKindOfDamage) {
  std::string broken = readFile(s.path("site/" + version + "agent.msi.zst"));
  size_t zstSize = broken.size();
  broken[broken.size() / 2] ^= 0x55;
  struct Case {
    std::string site, keyring, says;
  } cases[] = {
      {damaged("changed",
               [&](const std::string& d) {
                 std::string changed = script;
                 changed[0] = 'w';
                 writeFile(d + version + "install.ps1", changed);
               }),
       "keys",
       "FAIL  artifact install.ps1: install: artifact does not match the signed manifest: "
       "install.ps1 sha256 "},
      {damaged("short",
               [&](const std::string& d) {
                 std::string zst = readFile(d + version + "agent.msi.zst");
                 writeFile(d + version + "agent.msi.zst", zst.substr(0, zst.size() - 1));
               }),
       "keys",
       "FAIL  artifact agent.msi.zst: install: artifact does not match the signed "
       "manifest: agent.msi.zst is " +
           std::to_string(zstSize - 1) + " bytes, manifest says " + std::to_string(zstSize) + "\n"},
      // A longer file is named by its whole size, not where the setup would stop reading.
      {damaged("long",
               [&](const std::string& d) {
                 writeFile(d + version + "agent.msi.zst",
                           readFile(d + version + "agent.msi.zst") + std::string(5000, 'x'));
               }),
       "keys",
       "FAIL  artifact agent.msi.zst: install: artifact does not match the signed "
       "manifest: agent.msi.zst is " +
           std::to_string(zstSize + 5000) + " bytes, manifest says " + std::to_string(zstSize) +
           "\n"},
      {damaged("swapped",
               [&](const std::string& d) {
                 writeFile(d + stable + "manifest.json.sig",
                           readFile(d + "tarnel/beta/windows-amd64/manifest.json.sig"));
               }),
       "keys",
       "FAIL  manifest: tarnel/stable/windows-amd64: selfupdate: signature does not verify "
       "against any release key"},
      {s.path("site"), "other",
       "FAIL  manifest: tarnel/stable/windows-amd64: selfupdate: signature does not verify"},
      {damaged("missing", [&](const std::string& d) { fs::remove(d + version + "agent.msi.zst"); }),
       "keys", "FAIL  artifact agent.msi.zst: open "},
      {damaged("unsigned",
               [&](const std::string& d) { fs::remove(d + stable + "manifest.json.sig"); }),
       "keys", "FAIL  manifest: tarnel/stable/windows-amd64: open "},
      {damaged("no-manifest", [&](const std::string& d) { fs::remove_all(d + stable); }), "keys",
       "FAIL  manifest: tarnel/stable/windows-amd64: there is no manifest"},
      {damaged("bad-frame",
               [&](const std::string& d) {
                 writeFile(d + version + "agent.msi.zst", broken);
                 signedManifest(
                     d, entry("install.ps1", script) + ", " + entry("agent.msi.zst", broken));
               }),
       "keys", "FAIL  artifact agent.msi.zst: install: decompress agent.msi.zst: "},
      {damaged("packed-script",
               [&](const std::string& d) {
                 writeFile(d + version + "install.ps1.zst", broken);
                 signedManifest(d, entry("install.ps1.zst", broken));
               }),
       "keys", "FAIL  script: install.ps1 is listed only as install.ps1.zst"},
  };
  for (const Case& c : cases) {
    Ran r = verify({"--out", c.site}, c.keyring);
    EXPECT_EQ(r.code, 1) << c.says << "\n" << r.output;
    EXPECT_THAT(r.output, HasSubstr(c.says));
    EXPECT_THAT(r.output, HasSubstr("fails: a setup that carries"));
  }
}

TEST_F(Verify, ChecksAServedReleaseOverHttps) {
  testsupport::HttpsServer server;
  ASSERT_TRUE(server.started());
  std::string routes;
  for (const std::string& rel : testsupport::filesUnder(s.path("site"))) {
    std::string flat = rel;
    std::replace(flat.begin(), flat.end(), '/', '_');
    server.putFile(flat, readFile(s.path("site/" + rel)));
    routes += "/" + rel + " file=" + flat + "\n";
  }
  server.routes(routes);
  Ran r = verify({"--url", server.url()});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("ok    artifact agent.msi.zst: "));
  EXPECT_THAT(server.paths(), testing::Contains("/" + version + "install.ps1"));

  server.putFile("tarnel_1.4.2_windows-amd64_install.ps1", "exit 1\n");
  r = verify({"--url", server.url()});
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr("FAIL  artifact install.ps1: install: artifact does not match "
                                  "the signed manifest: install.ps1 is 7 bytes, manifest says 31"));
}

TEST_F(Verify, BlamesAnUntrustedServerCertificateNotTheKeyring) {
  testsupport::HttpsServer server;
  ASSERT_TRUE(server.started());
  // Without the test authority the tool trusts only the system's roots, as a build machine
  // does before it is told of a private authority.
  std::vector<std::string> env;
  for (const std::string& e : platform::environment()) {
    if (!e.starts_with("SSL_CERT_FILE=") && !e.starts_with("SSL_CERT_DIR=")) env.push_back(e);
  }
  Ran r =
      testsupport::run(tooltest::tool,
                       {"verify", "--keyring", s.path("keys/keyring.pem"), "--url", server.url(),
                        "--chain", "tarnel", "--platform", "windows-amd64", "--target", "stable"},
                       env);
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_THAT(r.output,
              HasSubstr("tarnel-release: verify: tarnel/stable/windows-amd64 was not checked: this "
                        "machine does not trust the certificate of " +
                        server.url() + " (SSL certificate problem: "));
  EXPECT_THAT(r.output, HasSubstr("give that authority's certificate as SSL_CERT_FILE=CA.pem\n"));
  EXPECT_THAT(r.output, Not(HasSubstr("a setup that carries")));
  EXPECT_THAT(server.paths(), testing::IsEmpty());
}

}  // namespace
