// The keyring command: keyrings built from several public keys for a key rotation, listed by
// fingerprint; and signing refused with a public key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "agent/selfupdate/keyring.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "tool_harness.h"

namespace {

using ::testing::HasSubstr;
using testsupport::Ran;
using testsupport::readFile;
using testsupport::writeFile;
using tooltest::release;

class KeyringCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* keys : {"old", "new"}) ASSERT_EQ(release({"keygen", s.path(keys)}).code, 0);
  }

  // opensslFingerprint works the fingerprint out as the README tells people to.
  std::string opensslFingerprint(const std::string& pem) {
    Ran r = testsupport::shellOutput("openssl pkey -pubin -in '" + pem +
                                     "' -outform DER | openssl dgst -sha256 -binary | base64");
    EXPECT_EQ(r.code, 0) << r.output;
    std::string b64 = r.output.substr(0, r.output.find_first_of("=\n"));
    return "SHA256:" + b64;
  }

  testsupport::TempDir s;
};

TEST_F(KeyringCommand, AddsEachKeyOnceAndListsThemInOrder) {
  std::string ring = s.path("ring/keyring.pem");
  Ran added = release({"keyring", "add", ring, s.path("old/keyring.pem")});
  ASSERT_EQ(added.code, 0) << added.output;
  // Adding the same key again keeps one copy; the new key goes after the old.
  added = release({"keyring", "add", ring, s.path("old/keyring.pem"), s.path("new/keyring.pem")});
  ASSERT_EQ(added.code, 0) << added.output;
  std::string oldFp = opensslFingerprint(s.path("old/keyring.pem"));
  std::string newFp = opensslFingerprint(s.path("new/keyring.pem"));
  EXPECT_THAT(added.output, HasSubstr("kept " + oldFp));
  EXPECT_THAT(added.output, HasSubstr("added " + newFp));
  EXPECT_THAT(added.output, HasSubstr("2 keys"));

  // Each key is written as keygen writes it, so the keyring is the two files one after the other.
  EXPECT_EQ(readFile(ring),
            readFile(s.path("old/keyring.pem")) + readFile(s.path("new/keyring.pem")));
  auto parsed = selfupdate::newKeyring({readFile(ring)});
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->size(), 2u);

  Ran listed = release({"keyring", "list", ring});
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(listed.output, "1  " + oldFp + "\n2  " + newFp + "\n");
}

TEST_F(KeyringCommand, KeyringAndSignTellCiInOneJsonObject) {
  std::string ring = s.path("ring/keyring.pem");
  std::string oldFp = opensslFingerprint(s.path("old/keyring.pem"));
  std::string newFp = opensslFingerprint(s.path("new/keyring.pem"));
  ASSERT_EQ(release({"keyring", "add", ring, s.path("old/keyring.pem")}).code, 0);
  auto json = [&](const std::string& args) {
    Ran r = testsupport::shellOutput("'" + tooltest::tool + "' " + args + " 2>/dev/null");
    EXPECT_EQ(r.code, 0) << r.output;
    return boost::json::parse(r.output);
  };
  boost::json::value added =
      json("keyring add --json '" + ring + "' '" + s.path("old/keyring.pem") + "' '" +
           s.path("new/keyring.pem") + "'");
  EXPECT_EQ(added,
            boost::json::parse(R"j({"keyring":")j" + ring + R"j(","added":[{"fingerprint":")j" +
                               newFp + R"j(","from":")j" + s.path("new/keyring.pem") +
                               R"j("}],"kept":[{"fingerprint":")j" + oldFp + R"j(","from":")j" +
                               s.path("old/keyring.pem") + R"j("}],"keys":2,"ok":true})j"));
  EXPECT_EQ(json("keyring list --json '" + ring + "'"),
            boost::json::parse(R"j({"keyring":")j" + ring + R"j(","keys":[")j" + oldFp +
                               R"j(",")j" + newFp + R"j("],"ok":true})j"));

  writeFile(s.path("manifest.json"), "{}\n");
  EXPECT_EQ(
      json("sign --json '" + s.path("old/release.key") + "' '" + s.path("manifest.json") + "'"),
      boost::json::parse(R"j({"ok":true,"file":")j" + s.path("manifest.json") +
                         R"j(","signature":")j" + s.path("manifest.json.sig") + R"j("})j"));
}

TEST_F(KeyringCommand, KeepsCommentsOfAnExistingKeyring) {
  std::string ring = s.path("keyring.pem");
  writeFile(ring, "# trusted since 2024\n" + readFile(s.path("old/keyring.pem")));
  ASSERT_EQ(release({"keyring", "add", ring, s.path("new/keyring.pem")}).code, 0);
  EXPECT_EQ(readFile(ring), "# trusted since 2024\n" + readFile(s.path("old/keyring.pem")) +
                                readFile(s.path("new/keyring.pem")));
}

TEST_F(KeyringCommand, RefusesPrivateKeysAndWhatHoldsNoKeyAndLeavesTheKeyringAlone) {
  std::string ring = s.path("keyring.pem");
  std::string original = readFile(s.path("old/keyring.pem"));
  writeFile(ring, original);
  writeFile(s.path("copied.pem"), "notes\n" + readFile(s.path("new/release.key")));
  writeFile(s.path("empty.pem"), "no key here\n");
  ASSERT_EQ(testsupport::shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 "
                               "2>/dev/null | openssl pkey -pubout -out '" +
                               s.path("rsa.pem") + "' 2>/dev/null"),
            0);
  struct Case {
    std::string source, says;
  } cases[] = {
      {s.path("new/release.key"), "is named release.key, as keygen names the private key"},
      {s.path("copied.pem"), "holds a PEM private key block"},
      {s.path("empty.pem"), "holds no public key"},
      {s.path("rsa.pem"), "RSA is not an Ed25519 key"},
      {s.path("missing.pem"), "missing.pem"},
  };
  for (const Case& c : cases) {
    Ran r = release({"keyring", "add", ring, s.path("new/keyring.pem"), c.source});
    EXPECT_EQ(r.code, 1) << c.says;
    EXPECT_THAT(r.output, HasSubstr(c.says));
    EXPECT_EQ(readFile(ring), original) << c.says;
  }
  writeFile(s.path("broken.pem"), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  Ran r = release({"keyring", "add", s.path("broken.pem"), s.path("new/keyring.pem")});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.output, HasSubstr("unexpected PEM block \"CERTIFICATE\""));
}

TEST_F(KeyringCommand, SignSaysWhenItWasGivenThePublicKey) {
  writeFile(s.path("manifest.json"), "{}");
  Ran r = release({"sign", s.path("old/keyring.pem"), s.path("manifest.json")});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.output, HasSubstr("holds a public key"));
  EXPECT_THAT(r.output, HasSubstr("release.key"));
}

}  // namespace
