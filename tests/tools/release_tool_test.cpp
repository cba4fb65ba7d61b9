#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "agent/platform/platform.h"
#include "agent/selfupdate/keyring.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "tool_harness.h"

namespace {

using testsupport::Ran;
using testsupport::readFile;
using testsupport::writeFile;
using tooltest::release;

class ReleaseTool : public testing::Test {
 protected:
  testsupport::TempDir scratch{"tarnel-release-"};
  const std::string dir = scratch.path();
};

TEST_F(ReleaseTool, KeygenMakesAKeyPairOnceAndSignVerifies) {
  std::string keys = dir + "/keys";
  Ran made = release({"keygen", keys});
  ASSERT_EQ(made.code, 0) << made.output;

  struct stat st {};
  ASSERT_EQ(::stat((keys + "/release.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string privateKey = readFile(keys + "/release.key");
  ASSERT_TRUE(privateKey.starts_with("-----BEGIN PRIVATE KEY-----\n")) << privateKey;
  std::string privateBody = privateKey.substr(28, 20);
  EXPECT_EQ(made.output.find(privateBody), std::string::npos) << "private key printed";

  std::string keyring = readFile(keys + "/keyring.pem");
  ASSERT_EQ(keyring.size(), 113u) << keyring;
  EXPECT_TRUE(keyring.starts_with("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_EQ(keyring.find('\n', 27), 87u) << "one 60-character base64 line";
  EXPECT_TRUE(keyring.ends_with("\n-----END PUBLIC KEY-----\n"));
  auto ring = selfupdate::newKeyring({keyring});
  ASSERT_TRUE(ring) << ring.error().message();
  ASSERT_EQ(ring->size(), 1u);

  // A second keygen into the same folder refuses and leaves the pair alone.
  Ran again = release({"keygen", keys});
  EXPECT_NE(again.code, 0);
  EXPECT_NE(again.output.find("release.key"), std::string::npos) << again.output;
  EXPECT_EQ(readFile(keys + "/release.key"), privateKey);
  EXPECT_EQ(readFile(keys + "/keyring.pem"), keyring);

  // Bytes that a text conversion would change are signed as they are.
  std::string manifest = dir + "/manifest.json";
  std::string bytes = std::string("{\"a\":1}\r\n\0\xff", 11);
  writeFile(manifest, bytes);
  Ran signedFile = release({"sign", keys + "/release.key", manifest});
  ASSERT_EQ(signedFile.code, 0) << signedFile.output;
  EXPECT_EQ(signedFile.output.find(privateBody), std::string::npos) << "private key printed";
  std::string sig = readFile(manifest + ".sig");
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(ring->verify(bytes, sig));
  EXPECT_EQ(ring->verify(bytes + "\n", sig).error(), selfupdate::errBadSignature);

  // Another key pair's keyring does not trust it.
  ASSERT_EQ(release({"keygen", dir + "/other"}).code, 0);
  auto other = selfupdate::newKeyring({readFile(dir + "/other/keyring.pem")});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->verify(bytes, sig).error(), selfupdate::errBadSignature);
}

TEST_F(ReleaseTool, KeygenRefusesAnExistingKeyringAndLeavesNoPrivateKey) {
  ASSERT_TRUE(platform::makeDirs(dir + "/keys"));
  writeFile(dir + "/keys/keyring.pem", "trusted keys\n");
  Ran made = release({"keygen", dir + "/keys"});
  EXPECT_NE(made.code, 0);
  EXPECT_FALSE(platform::exists(dir + "/keys/release.key"));
  EXPECT_EQ(readFile(dir + "/keys/keyring.pem"), "trusted keys\n");
}

TEST_F(ReleaseTool, SignRefusesWhatIsNotAnEd25519PrivateKey) {
  std::string file = dir + "/manifest.json";
  writeFile(file, "{}");
  std::string rsa = dir + "/rsa.key";
  ASSERT_EQ(
      testsupport::shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out '" +
                         rsa + "' 2>/dev/null"),
      0);
  writeFile(dir + "/public.pem",
            "-----BEGIN PUBLIC KEY-----\n"
            "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
            "-----END PUBLIC KEY-----\n");
  for (const std::string& key : {rsa, dir + "/public.pem", dir + "/missing.key"}) {
    Ran r = release({"sign", key, file});
    EXPECT_NE(r.code, 0) << key;
    EXPECT_NE(r.output.find(key), std::string::npos) << r.output;
    EXPECT_FALSE(platform::exists(file + ".sig")) << key;
  }
}

TEST_F(ReleaseTool, HelpSaysWhatEachCommandDoes) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--help"}, "sign"},
      {{"--help"}, "keygen"},
      {{"keygen", "--help"}, "release.key"},
      {{"sign", "--help"}, "FILE.sig"},
      {{"--help"}, "promote"},
      {{"promote", "--help"}, "No original file is needed"},
      {{"--help"}, "list"},
  };
  for (const Case& c : cases) {
    Ran r = release(c.args);
    EXPECT_EQ(r.code, 0) << c.args.back();
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args.back() << ":\n" << r.output;
  }
  EXPECT_NE(release({}).code, 0) << "a command is required";
}

TEST_F(ReleaseTool, KeygenTellsCiTheNewKeysFingerprint) {
  std::string keys = dir + "/keys";
  Ran made = testsupport::shellOutput("'" + tooltest::tool + "' keygen --json '" + keys + "'");
  ASSERT_EQ(made.code, 0) << made.output;
  boost::json::object o = boost::json::parse(made.output).as_object();
  Ran listed = release({"keyring", "list", keys + "/keyring.pem"});
  ASSERT_EQ(listed.code, 0) << listed.output;
  EXPECT_EQ(listed.output, "1  " + std::string(o["fingerprint"].as_string()) + "\n");
  EXPECT_EQ(o["key"].as_string(), keys + "/release.key");
  EXPECT_EQ(o["keyring"].as_string(), keys + "/keyring.pem");
  EXPECT_EQ(o["ok"], true);

  Ran again =
      testsupport::shellOutput("'" + tooltest::tool + "' keygen --json '" + keys + "' 2>/dev/null");
  EXPECT_EQ(again.code, 1);
  boost::json::object refused = boost::json::parse(again.output).as_object();
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(std::string(refused["error"].as_string()).find("an existing key is never overwritten"),
            std::string::npos)
      << again.output;
}

TEST(ReleaseToolUsage, SaysEverythingWrongAtOnceAndExitsWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> says;
  } cases[] = {
      {{}, {"give a command", "keygen", "publish", "pack"}},
      {{"serve", "--help"}, {"unknown command \"serve\"", "  sign "}},
      {{"publish", "--chain", "tarnel", "--out", "site"},
       {"publish: missing --platform, --version, --target, --key", ", FILE\n",
        "publish --help says how"}},
      {{"sign", "--bogus", "KEY", "FILE"}, {"sign: unknown option --bogus\n"}},
      {{"sign", "KEY", "FILE", "extra"}, {"sign: The following argument was not expected: extra"}},
      {{"keygen"}, {"keygen: missing DIR\n"}},
      // A misspelt option comes first, with the one meant, then what it left missing.
      {{"publish", "--chain", "tarnel", "--keyrng", "keys/keyring.pem", "--out=site",
        "--zstd-levle=3", "--frobnicate", "build/install.ps1"},
       {"publish: unknown option --keyrng (did you mean --keyring?)\n",
        "publish: unknown option --zstd-levle (did you mean --zstd-level?)\n",
        "publish: unknown option --frobnicate\n",
        "publish: missing --platform, --version, --target, --key, --keyring\n",
        "publish --help says how"}},
      {{"verify", "--keyring", "k.pem", "--ulr", "https://r.example", "--chain", "c", "--platform",
        "p", "--target", "t"},
       {"verify: unknown option --ulr (did you mean --url?)\n",
        "verify: missing --out or --url\n"}},
      {{"keyring", "add", "--hlep", "ring.pem", "a.pem"},
       {"keyring add: unknown option --hlep (did you mean --help?)\n"}},
  };
  for (const Case& c : cases) {
    Ran r = release(c.args);
    EXPECT_EQ(r.code, 2) << r.output;
    size_t at = 0;
    for (const std::string& says : c.says) {
      at = r.output.find(says, at);
      EXPECT_NE(at, std::string::npos) << "not found in order: " << says << "\n" << r.output;
    }
  }
}

TEST(ReleaseToolUsage, UnderJsonAUsageErrorIsStillOneJsonObject) {
  struct Case {
    std::string args, json;
  } cases[] = {
      {"verify --json --keyring k.pem --ulr https://r.example --chain c --platform p --target t",
       R"j({"ok":false,"usage_error":true,"command":"tarnel-release verify","problems":)j"
       R"j(["unknown option --ulr (did you mean --url?)","missing --out or --url"],)j"
       R"j("unknown_options":[{"option":"--ulr","closest":"--url"}],"missing":["--out or --url"]})j"},
      {"serve --json", R"j({"ok":false,"usage_error":true,"command":"tarnel-release","problems":)j"
                       R"j(["unknown command \"serve\"; the commands are:\n  keygen )j"},
  };
  for (const Case& c : cases) {
    Ran r = testsupport::shellOutput("'" + tooltest::tool + "' " + c.args + " 2>/dev/null");
    EXPECT_EQ(r.code, 2) << r.output;
    EXPECT_TRUE(r.output.starts_with(c.json)) << r.output;
    EXPECT_TRUE(boost::json::parse(r.output).is_object()) << r.output;
  }
}

TEST(ReleaseToolUsage, VersionIsTheBuildsVersion) {
  Ran r = release({"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.output, "tarnel-release " TARNEL_VERSION "\n");
}

}  // namespace
