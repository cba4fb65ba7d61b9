// The built program with a payload that carries only the release key, installing the stable
// release from a real HTTPS release server on loopback: nginx serving a tree that the release
// tool published, with a test certificate authority. The release server's URL is fixed when the
// program is built, so these tests run only in a build configured with a loopback https URL,
// such as -DTARNEL_RELEASE_BASE_URL=https://localhost:18443 (scripts/test.sh makes one).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/platform/crypto.h"
#include "agent/selfupdate/keyring.h"
#include "harness.h"
#include "support/closed_port.h"
#include "support/connect_proxy.h"
#include "support/files.h"
#include "support/process.h"

namespace {

using testsupport::shell;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string releaseBase = TARNEL_RELEASE_BASE_URL;
const std::string releaseTool = std::string(TARNEL_TOOLS_DIR) + "/tarnel-release";
const std::string serverScript = std::string(TARNEL_SOURCE_DIR) + "/scripts/loopback-https.sh";
const std::string releaseVersion = "1.4.2";
const std::string manifestPath = "/tarnel/stable/windows-amd64/manifest.json";
const std::string scriptPath = "/tarnel/" + releaseVersion + "/windows-amd64/install.ps1";

// The served install script: it shows that it ran and whether it was told where artifacts are.
const std::string servedScript =
    "echo \"install: the stable release's script ran\"\n"
    "echo \"install: artifacts ${TARNEL_ARTIFACTS:-not given}\"\n";

// loopbackPort is the port of a base URL "https://localhost:PORT" or "https://127.0.0.1:PORT",
// else 0.
int loopbackPort(const std::string& base) {
  for (std::string prefix : {"https://localhost:", "https://127.0.0.1:"}) {
    if (!base.starts_with(prefix)) continue;
    std::string digits = base.substr(prefix.size());
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return 0;
    }
    int port = std::stoi(digits);
    return port > 0 && port < 65536 ? port : 0;
  }
  return 0;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// overwrite replaces the file at `path` with `bytes`.
void overwrite(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string sha256(const std::string& bytes) {
  platform::crypto::Sha256 digest;
  digest.update(bytes);
  return digest.hex();
}

class OnlineInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the elevated copy needs root here";
    port = loopbackPort(releaseBase);
    if (port == 0) {
      GTEST_SKIP() << "this build's release server is " << releaseBase
                   << ", not a loopback https URL; a build configured with "
                      "-DTARNEL_RELEASE_BASE_URL=https://localhost:18443 runs these tests";
    }
    server = h.root() + "/server";
    keys = h.root() + "/keys";
    ASSERT_EQ(shell("sh '" + serverScript + "' ca '" + server + "'"), 0);
    ASSERT_EQ(tool("keygen '" + keys + "'"), 0);
  }

  void TearDown() override {
    if (port != 0) stopServer();
  }

  // tool runs the release tool with `args`, its output kept in tool.log.
  int tool(const std::string& args) {
    return shell("'" + releaseTool + "' " + args + " >>'" + h.root() + "/tool.log' 2>&1");
  }

  // publish lays out release releaseVersion as the stable target in a fresh site, with `files`
  // (name → content) as its artifacts.
  void publish(const std::vector<std::pair<std::string, std::string>>& files) {
    site = h.root() + "/site-" + std::to_string(++published);
    std::string args = "publish --chain tarnel --platform windows-amd64 --version " +
                       releaseVersion + " --target stable --key '" + keys +
                       "/release.key' --keyring '" + keys + "/keyring.pem' --out '" + site + "'";
    for (const auto& [name, content] : files) {
      args +=
          " '" + h.writeFile("release-" + std::to_string(published) + "/" + name, content) + "'";
    }
    ASSERT_EQ(tool(args), 0) << testsupport::readFileIfAny(h.root() + "/tool.log");
  }

  // setup packs the built program with a payload that carries `keyring` as keyring.pem. pack
  // refuses a keyring that the setup refuses; a setup carrying one is made as pack --zip makes
  // it, the program with a ZIP appended.
  std::string setup(const std::string& keyring) {
    std::string payload = "payload-" + std::to_string(++packed);
    h.writeFile(payload + "/keyring.pem", keyring);
    std::string exe = h.root() + "/" + payload + ".exe";
    auto ring = selfupdate::newKeyring({keyring});
    if (!ring || ring->size() == 0) {
      EXPECT_EQ(shell("cd '" + h.root() + "/" + payload + "' && python3 -m zipfile -c ../" +
                      payload + ".zip keyring.pem && cat '" TARNEL_SETUP_BINARY "' ../" + payload +
                      ".zip > '" + exe + "' && chmod +x '" + exe + "'"),
                0);
      return exe;
    }
    EXPECT_EQ(tool("pack --program '" TARNEL_SETUP_BINARY "' --folder '" + h.root() + "/" +
                   payload + "' --out '" + exe + "'"),
              0)
        << testsupport::readFileIfAny(h.root() + "/tool.log");
    return exe;
  }

  std::string releaseKey() { return testsupport::readFileIfAny(keys + "/keyring.pem"); }

  void startServer() {
    ASSERT_EQ(shell("sh '" + serverScript + "' start '" + server + "' '" + site + "' " +
                    std::to_string(port)),
              0);
  }

  void stopServer() { shell("sh '" + serverScript + "' stop '" + server + "'"); }

  // requested lists "GET <path> <status>" for the requests the server answered; it stops the
  // server first, so that every answered request is logged.
  std::vector<std::string> requested() {
    stopServer();
    std::vector<std::string> out;
    for (const std::string& line : lines(testsupport::readFileIfAny(server + "/access.log"))) {
      std::istringstream words(line.substr(line.find('"') + 1));
      std::string method, path, proto, status;
      words >> method >> path >> proto >> status;
      out.push_back(method + " " + path + " " + status);
    }
    shell("rm -f '" + server + "/access.log'");
    return out;
  }

  // run runs the setup silently; each run starts with no record of an earlier script.
  e2e::Outcome run(const std::string& exe, std::vector<std::string> env) {
    shell("rm -f '" + h.root() + "/record/'*");
    return h.run(exe, {"/S"}, env);
  }

  // leftovers lists what a run left in the temporary directory besides its log and the lock
  // file that keeps runs there one at a time.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(h.tmp())) {
      std::string name = e.path().filename();
      if (name != "tarnel-setup.log" && name != "tarnel-setup.lock") {
        left.push_back(e.path().string());
      }
    }
    return left;
  }

  std::string trust() const { return "SSL_CERT_FILE=" + server + "/ca.pem"; }
  std::string host() const { return releaseBase.substr(std::string("https://").size()); }
  std::string fetching() const {
    return "tarnel: fetching the current stable release from " + releaseBase + " ...";
  }

  e2e::Harness h;
  int port = 0;
  std::string server, keys, site;
  int published = 0, packed = 0;
};

TEST_F(OnlineInstall, InstallsTheStableReleasesVerifiedScript) {
  publish({{"install.ps1", servedScript}, {"agent.bin", std::string(300000, '\x02')}});
  startServer();
  std::string exe = setup(releaseKey());

  e2e::Outcome out = run(exe, {trust()});

  EXPECT_EQ(out.code, 0) << h.log();
  EXPECT_EQ(out.output, "");
  EXPECT_THAT(
      lines(h.log()),
      ElementsAre("tarnel: unpacking the install ...", fetching(),
                  "tarnel: release " + releaseVersion + " and its install.ps1 verified",
                  "install: the stable release's script ran", "install: artifacts not given"));
  EXPECT_THAT(h.recorded("args"), HasSubstr("/install.ps1\n-NoRestart\n"));
  EXPECT_THAT(h.recorded("env"), testing::Not(HasSubstr("TARNEL_ARTIFACTS")));
  EXPECT_THAT(leftovers(), testing::IsEmpty());
  // The manifest, its signature and the script; the release's other artifact stays unfetched.
  EXPECT_THAT(requested(),
              ElementsAre("GET " + manifestPath + " 200", "GET " + manifestPath + ".sig 200",
                          "GET " + scriptPath + " 200"));
}

TEST_F(OnlineInstall, GoesThroughTheProxyTheEnvironmentNames) {
  publish({{"install.ps1", servedScript}});
  startServer();
  std::string exe = setup(releaseKey());
  testsupport::ConnectProxy proxy;
  ASSERT_TRUE(proxy.started());

  e2e::Outcome out = run(exe, {trust(), "https_proxy=" + proxy.url()});

  EXPECT_EQ(out.code, 0) << h.log();
  EXPECT_THAT(h.log(), HasSubstr("install: the stable release's script ran\n"));
  EXPECT_THAT(proxy.log(), HasSubstr("CONNECT " + host() + " HTTP/1.1"));
  EXPECT_EQ(requested().size(), 3u);
}

// No response from the release server: the whole cause goes to the log, and the user is told
// to check the connection. Nothing is left behind and no script runs.
TEST_F(OnlineInstall, AnUnreachableServerTellsTheUserToCheckTheConnection) {
  publish({{"install.ps1", servedScript}});
  std::string exe = setup(releaseKey());
  testsupport::ClosedPort noProxy;
  struct Case {
    std::string name;
    bool serve;
    std::vector<std::string> env;
    std::string reason;  // part of the cause
  } cases[] = {
      {"server down", false, {trust()}, "connect"},
      {"certificate from an unknown authority", true, {}, "certificate"},
      {"proxy down",
       true,
       {trust(), "https_proxy=http://127.0.0.1:" + std::to_string(noProxy.port())},
       "connect"},
  };
  for (const Case& c : cases) {
    if (c.serve) startServer();
    e2e::Outcome out = run(exe, c.env);
    stopServer();
    EXPECT_EQ(out.code, 1) << c.name;
    std::vector<std::string> log = lines(h.log());
    ASSERT_EQ(log.size(), 4u) << c.name << ": " << h.log();
    EXPECT_EQ(log[0], "tarnel: unpacking the install ...");
    EXPECT_EQ(log[1], fetching());
    EXPECT_THAT(log[2], StartsWith("tarnel: stable's manifest: install: fetch manifest: Get \"" +
                                   releaseBase + manifestPath + "\": "))
        << c.name;
    EXPECT_THAT(log[2], HasSubstr(c.reason)) << c.name;
    EXPECT_EQ(log[3], "tarnel: ERROR: could not reach " + host() +
                          ". Check this computer's internet connection, then run Tarnel Setup "
                          "again")
        << c.name;
    EXPECT_EQ(h.recorded("args"), "") << c.name;
    EXPECT_THAT(leftovers(), testing::IsEmpty()) << c.name;
  }
}

// A release or key that fails its checks ends the run with its own cause as the last line;
// nothing is left behind, no script runs, and nothing past the failure is requested.
TEST_F(OnlineInstall, AReleaseThatFailsItsChecksEndsTheRunWithItsCause) {
  const std::string tampered = "echo \"install: a tampered script ran\"\n";
  // Same size as the published script, other bytes.
  const std::string sameSize = std::string(servedScript.size() - tampered.size(), '#') + tampered;
  const std::string manifest = "GET " + manifestPath + " 200";
  const std::string signature = "GET " + manifestPath + ".sig 200";
  const std::string script = "GET " + scriptPath + " 200";
  const std::string badSignature =
      "stable's manifest: selfupdate: signature does not verify against any release key";
  const std::string mismatch =
      "stable's install.ps1: install: artifact does not match the signed manifest: install.ps1 ";
  ASSERT_EQ(tool("keygen '" + h.root() + "/other-keys'"), 0);
  const std::string otherKey = testsupport::readFileIfAny(h.root() + "/other-keys/keyring.pem");
  const std::string certificate = testsupport::readFileIfAny(server + "/ca.pem");
  struct Case {
    std::string name;
    std::function<void()> arrange;  // after a good release is published, before serving
    std::string keyring;            // "" for the release key
    bool fetches;                   // whether the fetching line is written
    std::string error;
    std::vector<std::string> requests;
  } cases[] = {
      {"no manifest",
       [&] { fs::remove(site + manifestPath); },
       "",
       true,
       "stable's manifest: install: fetch manifest: status 404 Not Found",
       {"GET " + manifestPath + " 404"}},
      {"tampered signature",
       [&] {
         std::string sig = testsupport::readFileIfAny(site + manifestPath + ".sig");
         sig[10] = static_cast<char>(sig[10] ^ 1);
         overwrite(site + manifestPath + ".sig", sig);
       },
       "",
       true,
       badSignature,
       {manifest, signature}},
      {"signed with another key", [] {}, otherKey, true, badSignature, {manifest, signature}},
      {"script of the right size with other bytes",
       [&] { overwrite(site + scriptPath, sameSize); },
       "",
       true,
       mismatch + "sha256 " + sha256(sameSize) + " != manifest " + sha256(servedScript),
       {manifest, signature, script}},
      {"longer script",
       [&] { overwrite(site + scriptPath, servedScript + tampered); },
       "",
       true,
       mismatch + "is " + std::to_string(servedScript.size() + 1) + " bytes, manifest says " +
           std::to_string(servedScript.size()),
       {manifest, signature, script}},
      {"release without install.ps1",
       [&] {
         // publish refuses such a release: its manifest is changed and signed again by hand.
         std::string path = site + manifestPath;
         std::string m = testsupport::readFileIfAny(path);
         m.replace(m.find("\"install.ps1\""), 13, "\"Install.ps1\"");
         overwrite(path, m);
         ASSERT_EQ(tool("sign '" + keys + "/release.key' '" + path + "'"), 0);
       },
       "",
       true,
       "stable (" + releaseVersion + ") names no install.ps1",
       {manifest, signature}},
      {"certificate for a key",
       [] {},
       certificate,
       false,
       "the release key this program carries: selfupdate: keyring: unexpected PEM block "
       "\"CERTIFICATE\" (want PUBLIC KEY)",
       {}},
      {"key file without a key",
       [] {},
       "no key here\n",
       true,
       "stable's manifest: install: no release keyring \u2014 every artifact refused",
       {}},
  };
  for (const Case& c : cases) {
    publish({{"install.ps1", servedScript}});
    c.arrange();
    std::string exe = setup(c.keyring.empty() ? releaseKey() : c.keyring);
    startServer();
    e2e::Outcome out = run(exe, {trust()});
    EXPECT_EQ(out.code, 1) << c.name;
    std::vector<std::string> want{"tarnel: unpacking the install ..."};
    if (c.fetches) want.push_back(fetching());
    want.push_back("tarnel: ERROR: " + c.error);
    EXPECT_EQ(lines(h.log()), want) << c.name;
    EXPECT_EQ(h.recorded("args"), "") << c.name;
    EXPECT_THAT(leftovers(), testing::IsEmpty()) << c.name;
    EXPECT_EQ(requested(), c.requests) << c.name;
  }
}

}  // namespace
