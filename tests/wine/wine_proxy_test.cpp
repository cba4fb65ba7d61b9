// The Windows program under Wine installing the stable release through the proxy Windows is set
// to use: a fixed proxy and its bypass list, a PAC script, the environment's variable over both,
// and logins at the proxy. The release server and the proxies listen on ports the system picks:
// each proxy tunnels the build's release host (https://localhost:18443 in the test builds) to the
// server's port, so nothing listens on the build's own port, and a URL that goes direct is one
// the server redirects to at 127.0.0.1 and its own port.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "agent/base/ascii.h"
#include "agent/base/little_endian.h"
#include "support/closed_port.h"
#include "support/connect_proxy.h"
#include "support/files.h"
#include "support/https_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "wine/wine.h"

namespace {

namespace fs = std::filesystem;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::Not;
using wine::lines;

const std::string releaseTool = TARNEL_TOOLS_DIR "/tarnel-release";
const std::string releaseBase = TARNEL_RELEASE_BASE_URL;
const std::string internetSettings =
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const std::string connections = internetSettings + "\\Connections";

// ProxySettings is one form of Windows' proxy settings for the current user.
struct ProxySettings {
  std::string proxy = {};          // the fixed proxy ("host:port"), none when empty
  std::string bypass = {};         // its bypass list
  std::string autoConfigUrl = {};  // the PAC script, none when empty
  bool autoDetect = false;
};

// RegValue is one registry value as `reg query` shows it: its type and data ("REG_SZ",
// "127.0.0.1:3128"), or nothing when the value does not exist.
struct RegValue {
  std::string key, name, type, data;
};

// quoted is `text` as a string of a .reg file.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) out += c == '\\' || c == '"' ? std::string{'\\', c} : std::string(1, c);
  return out + "\"";
}

// hex is `bytes` as a .reg file's binary data: "46,00,00,00".
std::string hex(const std::string& bytes) {
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{}{:02x}", out.empty() ? "" : ",", b);
  return out;
}

// regLine is the .reg file's line for `v`, which removes it when it did not exist.
std::string regLine(const RegValue& v) {
  std::string name = quoted(v.name) + "=";
  if (v.type.empty()) return name + "-";
  if (v.type == "REG_DWORD")
    return name + fmt::format("dword:{:08x}", std::stoul(v.data, nullptr, 0));
  if (v.type == "REG_BINARY") {
    std::string bytes;
    for (size_t i = 0; i + 1 < v.data.size(); i += 2) {
      bytes.push_back(static_cast<char>(std::stoul(v.data.substr(i, 2), nullptr, 16)));
    }
    return name + "hex:" + hex(bytes);
  }
  return name + quoted(v.data);
}

// connectionSettings is the binary DefaultConnectionSettings value that WinHTTP reads: a
// version, a change counter and the flags (1 direct, 2 fixed proxy, 4 PAC script, 8 automatic
// detection), then the proxy, the bypass list and the PAC script's URL, each after its length.
std::string connectionSettings(const ProxySettings& s) {
  uint32_t flags = 1;
  if (!s.proxy.empty()) flags |= 2;
  if (!s.autoConfigUrl.empty()) flags |= 4;
  if (s.autoDetect) flags |= 8;
  std::string out;
  for (uint32_t word : {0x46u, 1u, flags}) base::appendLittleEndian(out, word, 4);
  for (const std::string& text : {s.proxy, s.bypass, s.autoConfigUrl}) {
    base::appendLittleEndian(out, text.size(), 4);
    out += text;
  }
  return out + std::string(32, '\0');
}

// lower is `text` in ASCII lower case.
std::string lower(std::string text) {
  for (char& c : text) c = base::asciiLower(c);
  return text;
}

// WindowsProxy sets the user's proxy settings in the shared prefix in both forms: the binary
// value WinHTTP reads and the plain values beside it that WinINet reads. It puts back what was
// there when it goes.
class WindowsProxy {
 public:
  WindowsProxy(const wine::Prefix& w, std::string regFile) : w_(w), regFile_(std::move(regFile)) {
    for (const auto& [key, name] : std::vector<std::pair<std::string, std::string>>{
             {connections, "DefaultConnectionSettings"},
             {internetSettings, "ProxyEnable"},
             {internetSettings, "ProxyServer"},
             {internetSettings, "ProxyOverride"},
             {internetSettings, "AutoConfigURL"}}) {
      saved_.push_back(query(key, name));
    }
  }
  WindowsProxy(const WindowsProxy&) = delete;
  WindowsProxy& operator=(const WindowsProxy&) = delete;
  ~WindowsProxy() { write(saved_); }

  void set(const ProxySettings& s) {
    std::string binary;
    for (unsigned char b : connectionSettings(s)) binary += fmt::format("{:02x}", b);
    write({{connections, "DefaultConnectionSettings", "REG_BINARY", binary},
           {internetSettings, "ProxyEnable", "REG_DWORD", s.proxy.empty() ? "0" : "1"},
           {internetSettings, "ProxyServer", s.proxy.empty() ? "" : "REG_SZ", s.proxy},
           {internetSettings, "ProxyOverride", s.bypass.empty() ? "" : "REG_SZ", s.bypass},
           {internetSettings, "AutoConfigURL", s.autoConfigUrl.empty() ? "" : "REG_SZ",
            s.autoConfigUrl}});
  }

 private:
  RegValue query(const std::string& key, const std::string& name) const {
    testsupport::Ran ran = w_.tool("reg", {"query", key, "/v", name});
    RegValue v{key, name, "", ""};
    for (const std::string& line : lines(ran.output)) {
      size_t at = line.find("    REG_");
      if (at == std::string::npos || line.find(name) == std::string::npos) continue;
      std::string rest = line.substr(at + 4);
      size_t end = rest.find("    ");
      v.type = rest.substr(0, end);
      v.data = end == std::string::npos ? "" : rest.substr(end + 4);
    }
    return v;
  }

  // holds reports whether the registry holds `v` as it is written.
  bool holds(const RegValue& v) const {
    RegValue now = query(v.key, v.name);
    if (now.type != v.type) return false;
    if (v.type == "REG_DWORD") {
      return std::stoul(now.data, nullptr, 0) == std::stoul(v.data, nullptr, 0);
    }
    return v.type == "REG_BINARY" ? lower(now.data) == lower(v.data) : now.data == v.data;
  }

  // write imports `values` with regedit and reads them back. Once in many runs on a loaded
  // machine regedit ended with 1: the import is tried up to three times until they read back.
  void write(const std::vector<RegValue>& values) const {
    std::string reg = "REGEDIT4\n";
    std::string key;
    for (const RegValue& v : values) {
      if (v.key != key) reg += "\n[" + (key = v.key) + "]\n";
      reg += regLine(v) + "\n";
    }
    testsupport::writeFile(regFile_, reg);
    std::string said;
    for (int tries = 0; tries < 3; tries++) {
      testsupport::Ran ran = w_.tool("regedit", {"/s", wine::windowsPath(regFile_)});
      said += ran.output;
      if (std::all_of(values.begin(), values.end(), [&](const RegValue& v) { return holds(v); })) {
        return;
      }
    }
    ADD_FAILURE() << "the registry does not hold what " << regFile_ << " sets: " << reg << said;
  }

  const wine::Prefix& w_;
  std::string regFile_;
  std::vector<RegValue> saved_;
};

// baseHost is the host part of the build's release URL with its port, "localhost:18443", or ""
// for a release URL that is not on this machine.
std::string baseHost() {
  const std::string prefix = "https://localhost:";
  if (!releaseBase.starts_with(prefix)) return "";
  std::string port = releaseBase.substr(prefix.size());
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return "";
  return "localhost:" + port;
}

class WineProxy : public testing::Test {
 protected:
  void SetUp() override {
    if (baseHost().empty()) {
      GTEST_SKIP() << "this Windows build's release server is " << releaseBase
                   << "; one built with -DTARNEL_RELEASE_BASE_URL=https://localhost:PORT runs "
                      "these tests";
    }
    ASSERT_TRUE(server.started());
    keys = scratch.path("keys");
    auto made = testsupport::run(releaseTool, {"keygen", keys}, testsupport::withEnvironment({}));
    ASSERT_EQ(made.code, 0) << made.output;
    publish();
    exe = wine::pack(scratch.path("payload"),
                     {{"keyring.pem", testsupport::readFile(keys + "/keyring.pem")}});
    fs::create_directories(temp());
  }

  // publish publishes release 1.4.2 as the stable target and serves it, its install.ps1
  // through a redirect to the server's own address, where a bypass or PAC rule may send it
  // direct.
  void publish() {
    std::string site = scratch.path("site");
    std::string script = scratch.path("release/install.ps1");
    testsupport::writeFile(script, "echo tarnel test: the stable release's script ran\nexit 0\n");
    auto published = testsupport::run(
        releaseTool,
        {"publish", "--chain", "tarnel", "--platform", "windows-amd64", "--version", "1.4.2",
         "--target", "stable", "--key", keys + "/release.key", "--keyring", keys + "/keyring.pem",
         "--out", site, script},
        testsupport::withEnvironment({}));
    ASSERT_EQ(published.code, 0) << published.output;
    std::string routes;
    int n = 0;
    for (const std::string& file : testsupport::filesUnder(site)) {
      std::string name = "file" + std::to_string(++n);
      server.putFile(name, testsupport::readFile(site + "/" + file));
      if (file == scriptPath) {
        routes +=
            fmt::format("/{} status=302 location={}/direct/install.ps1\n", file, server.url());
        routes += "/direct/install.ps1 file=" + name + "\n";
      } else {
        routes += "/" + file + " file=" + name + "\n";
      }
    }
    server.routes(routes);
  }

  std::string temp() const { return scratch.path("temp dir"); }
  std::string log() const { return testsupport::readFileIfAny(temp() + "/tarnel-setup.log"); }

  // install runs the setup silently with `env` besides the trust in the test's authority.
  wine::Outcome install(std::vector<std::string> env = {}) {
    fs::remove(temp() + "/tarnel-setup.log");
    env.push_back("SSL_CERT_FILE=" + wine::windowsPath(testsupport::trustTestCA() + "/ca.pem"));
    return w.run(exe, {.args = {"/S"}, .env = env, .tempDir = temp()});
  }

  // proxyOptions tunnels the build's release host to the server.
  testsupport::ConnectProxy::Options proxyOptions() const {
    return {.forward = {{baseHost(), server.port()}}};
  }

  // tunnels is `count` tunnels to the build's release host, as a proxy logs them.
  static std::string tunnels(int count) {
    std::string out;
    for (int i = 0; i < count; i++) out += "CONNECT " + baseHost() + " HTTP/1.1\n";
    return out;
  }

  // served reports whether the server sent the script from its own address, after the redirect.
  bool servedDirect() const {
    std::vector<std::string> paths = server.paths();
    return std::find(paths.begin(), paths.end(), "/direct/install.ps1") != paths.end();
  }

  // installed is the log of a setup that fetched and ran the release, with `said` after the
  // line that starts the fetch.
  std::vector<std::string> installed(const std::vector<std::string>& said) const {
    std::vector<std::string> out{
        "tarnel: unpacking the install ...",
        "tarnel: fetching the current stable release from " + releaseBase + " ..."};
    out.insert(out.end(), said.begin(), said.end());
    out.insert(out.end(), {"tarnel: release 1.4.2 and its install.ps1 verified",
                           "tarnel test: the stable release's script ran"});
    return out;
  }

  const std::string scriptPath = "tarnel/1.4.2/windows-amd64/install.ps1";
  const wine::Prefix& w = wine::Prefix::shared();
  testsupport::TempDir scratch{"tarnel-wine-proxy-"};
  testsupport::HttpsServer server;
  WindowsProxy settings{w, scratch.path("proxy.reg")};
  std::string keys, exe;
};

TEST_F(WineProxy, GoesThroughTheFixedProxyAndSaysSo) {
  testsupport::ConnectProxy proxy(proxyOptions());
  settings.set({.proxy = fmt::format("127.0.0.1:{}", proxy.port())});
  wine::Outcome o = install();
  EXPECT_EQ(o.code, 0u) << log() << o.output;
  EXPECT_THAT(lines(log()), ElementsAreArray(installed({"tarnel: using proxy " + proxy.url() +
                                                        " from Windows' fixed proxy setting"})));
  // The manifest, its signature and the script, the script's redirect included.
  EXPECT_EQ(proxy.log(),
            tunnels(3) + fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\n", server.port()));
}

TEST_F(WineProxy, GoesDirectToAHostOfTheBypassList) {
  testsupport::ConnectProxy proxy(proxyOptions());
  settings.set(
      {.proxy = fmt::format("127.0.0.1:{}", proxy.port()), .bypass = "*.corp.example;127.0.0.1"});
  wine::Outcome o = install();
  EXPECT_EQ(o.code, 0u) << log() << o.output;
  EXPECT_THAT(lines(log()), ElementsAreArray(installed({"tarnel: using proxy " + proxy.url() +
                                                        " from Windows' fixed proxy setting"})));
  EXPECT_EQ(proxy.log(), tunnels(3));
  EXPECT_TRUE(servedDirect());
}

TEST_F(WineProxy, FollowsThePacScriptOneHostThroughTheProxyAnotherDirect) {
  testsupport::ConnectProxy proxy(proxyOptions());
  testsupport::HttpsServer pac(testsupport::HttpsServer::Scheme::http);
  ASSERT_TRUE(pac.started());
  pac.putFile("proxy.pac",
              fmt::format("function FindProxyForURL(url, host) {{\n"
                          "  if (host == \"localhost\") return \"PROXY 127.0.0.1:{}\";\n"
                          "  return \"DIRECT\";\n"
                          "}}\n",
                          proxy.port()));
  pac.routes("/proxy.pac file=proxy.pac\n");
  settings.set({.autoConfigUrl = pac.url() + "/proxy.pac"});
  wine::Outcome o = install();
  EXPECT_EQ(o.code, 0u) << log() << o.output;
  EXPECT_THAT(lines(log()), ElementsAreArray(installed({"tarnel: using proxy " + proxy.url() +
                                                        " from Windows' PAC script"})));
  EXPECT_EQ(proxy.log(), tunnels(3));
  EXPECT_TRUE(servedDirect());
  EXPECT_THAT(pac.paths(), testing::Contains("/proxy.pac"));
}

// Automatic detection that finds nothing and a PAC script that cannot be fetched give way to the
// fixed proxy, as in Windows' own order.
TEST_F(WineProxy, DetectionAndAPacScriptThatGiveNothingLeaveTheFixedProxy) {
  testsupport::ConnectProxy proxy(proxyOptions());
  testsupport::ClosedPort closed;
  settings.set({.proxy = fmt::format("127.0.0.1:{}", proxy.port()),
                .autoConfigUrl = fmt::format("http://127.0.0.1:{}/proxy.pac", closed.port()),
                .autoDetect = true});
  wine::Outcome o = install();
  EXPECT_EQ(o.code, 0u) << log() << o.output;
  EXPECT_THAT(lines(log()), ElementsAreArray(installed({"tarnel: using proxy " + proxy.url() +
                                                        " from Windows' fixed proxy setting"})));
  EXPECT_THAT(proxy.log(), HasSubstr(tunnels(3)));
}

TEST_F(WineProxy, TheEnvironmentsProxyComesBeforeWindowsSettings) {
  testsupport::ConnectProxy fromWindows(proxyOptions()), fromEnvironment(proxyOptions());
  settings.set({.proxy = fmt::format("127.0.0.1:{}", fromWindows.port())});
  wine::Outcome o = install({"HTTPS_PROXY=" + fromEnvironment.url()});
  EXPECT_EQ(o.code, 0u) << log() << o.output;
  EXPECT_THAT(lines(log()), ElementsAreArray(installed({})));
  EXPECT_EQ(fromEnvironment.log(),
            tunnels(3) + fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\n", server.port()));
  EXPECT_EQ(fromWindows.log(), "");
}

// A Basic login from the user part of the proxy's URL, in Windows' setting or in the
// environment's variable; the password never reaches the log.
TEST_F(WineProxy, LogsInToTheProxyWithTheLoginItsUrlGives) {
  testsupport::ConnectProxy::Options options = proxyOptions();
  options.login = "alice:s3cret";
  testsupport::ConnectProxy proxy(options);
  settings.set({.proxy = fmt::format("alice:s3cret@127.0.0.1:{}", proxy.port())});
  wine::Outcome o = install();
  EXPECT_EQ(o.code, 0u) << log() << o.output;
  EXPECT_THAT(lines(log()), ElementsAreArray(installed({fmt::format(
                                "tarnel: using proxy http://alice@127.0.0.1:{} from Windows' "
                                "fixed proxy setting",
                                proxy.port())})));
  EXPECT_THAT(log(), Not(HasSubstr("s3cret")));

  settings.set({});
  o = install({fmt::format("HTTPS_PROXY=http://alice:s3cret@127.0.0.1:{}", proxy.port())});
  EXPECT_EQ(o.code, 0u) << log() << o.output;
  EXPECT_THAT(lines(log()), ElementsAreArray(installed({})));
  EXPECT_THAT(proxy.log(), HasSubstr(tunnels(1)));
  EXPECT_THAT(proxy.log(), Not(HasSubstr("refused login")));
}

// A login the proxy refuses, or none where it asks for one, is a failure to reach the release
// server, whose cause in the log names the 407.
TEST_F(WineProxy, ARefusedLoginCannotReachTheServerAndTheLogSaysWhy) {
  struct Case {
    std::string name;
    std::string user;                // the user part of Windows' setting
    std::vector<std::string> offer;  // the proxy's challenges
  } cases[] = {
      {"no login", "", {}},
      {"wrong password", "alice:wrong@", {}},
      {"the signed-in user's account, which Wine cannot give",
       "",
       {"Negotiate", "NTLM", "Basic realm=\"tarnel-test\""}},
  };
  for (const Case& c : cases) {
    testsupport::ConnectProxy::Options options = proxyOptions();
    options.login = "alice:s3cret";
    options.offer = c.offer;
    testsupport::ConnectProxy proxy(options);
    settings.set({.proxy = fmt::format("{}127.0.0.1:{}", c.user, proxy.port())});
    wine::Outcome o = install();
    EXPECT_EQ(o.code, 1u) << c.name << ": " << log();
    std::vector<std::string> logged = lines(log());
    while (!logged.empty() && logged.back().empty()) logged.pop_back();
    ASSERT_EQ(logged.size(), 5u) << c.name << ": " << log();
    EXPECT_EQ(logged[2], fmt::format("tarnel: using proxy http://{}127.0.0.1:{} from Windows' "
                                     "fixed proxy setting",
                                     c.user.empty() ? "" : "alice@", proxy.port()))
        << c.name;
    EXPECT_EQ(logged[3], "tarnel: stable's manifest: install: fetch manifest: Get \"" +
                             releaseBase +
                             "/tarnel/stable/windows-amd64/manifest.json\": CONNECT tunnel "
                             "failed, response 407")
        << c.name;
    EXPECT_EQ(logged[4], "tarnel: ERROR: could not reach " + baseHost() +
                             ". Check this computer's internet connection, then run Tarnel "
                             "Setup again")
        << c.name;
    EXPECT_THAT(log(), Not(HasSubstr("wrong"))) << c.name;
    EXPECT_THAT(proxy.log(), HasSubstr(tunnels(1))) << c.name;
  }
}

}  // namespace
