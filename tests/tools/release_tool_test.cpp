#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/platform/platform.h"
#include "agent/selfupdate/keyring.h"

namespace {

const std::string tool = TARNEL_TOOLS_DIR "/tarnel-release";

struct Ran {
  int code;
  std::string output;  // standard output and error together
};

Ran run(const std::string& args) {
  std::string cmd = "'" + tool + "' " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string readAll(const std::string& path) {
  auto data = platform::readFile(path);
  return data ? *data : "<" + data.error().message() + ">";
}

void writeAll(const std::string& path, std::string_view bytes) {
  auto f = platform::createFile(path, 0644, platform::Create::truncate);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write(bytes));
}

class ReleaseTool : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnel-release-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { platform::removeTree(dir_); }

  std::string dir_;
};

TEST_F(ReleaseTool, KeygenMakesAKeyPairOnceAndSignVerifies) {
  std::string keys = dir_ + "/keys";
  Ran made = run("keygen '" + keys + "'");
  ASSERT_EQ(made.code, 0) << made.output;

  struct stat st {};
  ASSERT_EQ(::stat((keys + "/release.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string privateKey = readAll(keys + "/release.key");
  ASSERT_TRUE(privateKey.starts_with("-----BEGIN PRIVATE KEY-----\n")) << privateKey;
  std::string privateBody = privateKey.substr(28, 20);
  EXPECT_EQ(made.output.find(privateBody), std::string::npos) << "private key printed";

  std::string keyring = readAll(keys + "/keyring.pem");
  ASSERT_EQ(keyring.size(), 113u) << keyring;
  EXPECT_TRUE(keyring.starts_with("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_EQ(keyring.find('\n', 27), 87u) << "one 60-character base64 line";
  EXPECT_TRUE(keyring.ends_with("\n-----END PUBLIC KEY-----\n"));
  auto ring = selfupdate::NewKeyring({keyring});
  ASSERT_TRUE(ring) << ring.error().message();
  ASSERT_EQ(ring->Len(), 1u);

  // A second keygen into the same folder refuses and leaves the pair alone.
  Ran again = run("keygen '" + keys + "'");
  EXPECT_NE(again.code, 0);
  EXPECT_NE(again.output.find("release.key"), std::string::npos) << again.output;
  EXPECT_EQ(readAll(keys + "/release.key"), privateKey);
  EXPECT_EQ(readAll(keys + "/keyring.pem"), keyring);

  // Bytes that a text conversion would change are signed as they are.
  std::string manifest = dir_ + "/manifest.json";
  std::string bytes = std::string("{\"a\":1}\r\n\0\xff", 11);
  writeAll(manifest, bytes);
  Ran signed_ = run("sign '" + keys + "/release.key' '" + manifest + "'");
  ASSERT_EQ(signed_.code, 0) << signed_.output;
  EXPECT_EQ(signed_.output.find(privateBody), std::string::npos) << "private key printed";
  std::string sig = readAll(manifest + ".sig");
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(ring->Verify(bytes, sig));
  EXPECT_EQ(ring->Verify(bytes + "\n", sig).error(), selfupdate::ErrBadSignature);

  // Another key pair's keyring does not trust it.
  ASSERT_EQ(run("keygen '" + dir_ + "/other'").code, 0);
  auto other = selfupdate::NewKeyring({readAll(dir_ + "/other/keyring.pem")});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Verify(bytes, sig).error(), selfupdate::ErrBadSignature);
}

TEST_F(ReleaseTool, KeygenRefusesAnExistingKeyringAndLeavesNoPrivateKey) {
  ASSERT_TRUE(platform::makeDirs(dir_ + "/keys"));
  writeAll(dir_ + "/keys/keyring.pem", "trusted keys\n");
  Ran made = run("keygen '" + dir_ + "/keys'");
  EXPECT_NE(made.code, 0);
  EXPECT_FALSE(platform::exists(dir_ + "/keys/release.key"));
  EXPECT_EQ(readAll(dir_ + "/keys/keyring.pem"), "trusted keys\n");
}

TEST_F(ReleaseTool, SignRefusesWhatIsNotAnEd25519PrivateKey) {
  std::string file = dir_ + "/manifest.json";
  writeAll(file, "{}");
  std::string rsa = dir_ + "/rsa.key";
  ASSERT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out '" +
                         rsa + "' 2>/dev/null")
                            .c_str()),
            0);
  writeAll(dir_ + "/public.pem",
           "-----BEGIN PUBLIC KEY-----\n"
           "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
           "-----END PUBLIC KEY-----\n");
  for (const std::string& key : {rsa, dir_ + "/public.pem", dir_ + "/missing.key"}) {
    Ran r = run("sign '" + key + "' '" + file + "'");
    EXPECT_NE(r.code, 0) << key;
    EXPECT_NE(r.output.find(key), std::string::npos) << r.output;
    EXPECT_FALSE(platform::exists(file + ".sig")) << key;
  }
}

TEST_F(ReleaseTool, HelpSaysWhatEachCommandDoes) {
  struct Case {
    const char* args;
    const char* says;
  } cases[] = {
      {"--help", "sign"},
      {"--help", "keygen"},
      {"keygen --help", "release.key"},
      {"sign --help", "FILE.sig"},
  };
  for (const Case& c : cases) {
    Ran r = run(c.args);
    EXPECT_EQ(r.code, 0) << c.args;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << ":\n" << r.output;
  }
  EXPECT_NE(run("").code, 0) << "a command is required";
}

}  // namespace
