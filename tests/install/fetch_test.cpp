#include "agent/install/fetch.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/platform/crypto.h"
#include "agent/platform/platform.h"
#include "support/files.h"
#include "support/https_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using install::Entry;
using install::errArtifactMismatch;
using install::Fetcher;

const std::string mismatch = errArtifactMismatch.message();
const std::string manifestPath = "/tarnel/stable/windows-amd64/manifest.json";
const std::string sigPath = "/tarnel/stable/windows-amd64/manifest.json.sig";

std::string sha256(std::string_view bytes) {
  platform::crypto::Sha256 h;
  h.update(bytes);
  return h.hex();
}

using testsupport::readFile;

// SigningKey is an Ed25519 release key made with the openssl command once per process.
struct SigningKey {
  testsupport::TempDir scratch{"tarnel-signing-"};
  std::string dir = scratch.path();
  selfupdate::PublicKey pub{};

  SigningKey() {
    EXPECT_EQ(testsupport::shell("cd " + dir +
                                 " && openssl genpkey -algorithm ed25519 -out key.pem 2>/dev/null"
                                 " && openssl pkey -in key.pem -pubout -outform DER -out pub.der"),
              0);
    std::string der = readFile(dir + "/pub.der");
    EXPECT_EQ(der.size(), 44u);
    if (der.size() == 44) std::copy(der.end() - 32, der.end(), pub.begin());
  }
  SigningKey(const SigningKey&) = delete;

  static const SigningKey& get() {
    static const SigningKey key;
    return key;
  }

  std::string sign(std::string_view bytes) const {
    testsupport::writeFile(dir + "/msg", bytes);
    EXPECT_EQ(testsupport::shell(
                  "cd " + dir + " && openssl pkeyutl -sign -rawin -inkey key.pem -in msg -out sig"),
              0);
    return readFile(dir + "/sig");
  }
};

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class Fetch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.started());
    f.baseUrl = server.url();
    f.chain = "tarnel";
    f.platform = "windows-amd64";
    f.keyring = std::make_shared<selfupdate::Keyring>(
        std::vector<selfupdate::PublicKey>{SigningKey::get().pub});
    f.client = std::make_shared<install::http::Client>(10s);
  }

  // publish serves a manifest and a signature body at the stable target's paths.
  void publish(std::string_view manifest, std::string_view sig) {
    server.putFile("manifest", manifest);
    server.putFile("sig", sig);
    server.routes(manifestPath + " file=manifest\n" + sigPath + " file=sig\n");
  }

  testsupport::HttpsServer server;
  Fetcher f;
  testsupport::TempDir scratch{"tarnel-fetch-"};
  std::string dir = scratch.path();
};

TEST(JoinURL, JoinsBaseAndCleanedPath) {
  struct Case {
    const char* base;
    const char* rel;
    const char* url;
  } cases[] = {
      {"https://h", "a/b", "https://h/a/b"},
      {"https://h/", "a/b", "https://h/a/b"},
      {"https://h//", "a/b", "https://h//a/b"},
      {"https://h/x", "a//b/./c/../d/", "https://h/x/a/b/d"},
      {"https://h/x", "a/../../y", "https://h/x/../y"},
      {"https://h", "", "https://h/."},
      {"https://h", "a b/%zz", "https://h/a b/%zz"},  // no percent-encoding
  };
  for (const Case& c : cases) {
    auto url = install::joinURL(c.base, c.rel);
    ASSERT_TRUE(url) << c.base << " + " << c.rel;
    EXPECT_EQ(*url, c.url);
  }
  auto empty = install::joinURL("", "a/b");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "install: empty BaseURL");
}

TEST_F(Fetch, GetAcceptsOnly200AndBoundsTheBody) {
  server.routes(
      "/exact size=10\n/over size=11\n/much size=100000\n/empty size=0\n"
      "/created status=201 size=3\n/moved status=302 location=/exact\n"
      "/zipped size=10 gzip\n/zipover size=11 gzip\n");
  struct Case {
    const char* rel;
    const char* body;  // null when the call fails
    const char* message;
  } cases[] = {
      {"exact", "xxxxxxxxxx", ""},
      {"empty", "", ""},
      {"moved", "xxxxxxxxxx", ""},
      {"zipped", "xxxxxxxxxx", ""},  // the limit counts decoded bytes
      {"over", nullptr, "over exceeds 10 bytes"},
      {"much", nullptr, "much exceeds 10 bytes"},
      {"zipover", nullptr, "zipover exceeds 10 bytes"},
      {"missing", nullptr, "status 404 Not Found"},
      {"created", nullptr, "status 201 Created"},
  };
  for (const Case& c : cases) {
    auto got = f.get(base::background(), c.rel, 10);
    if (c.body != nullptr) {
      ASSERT_TRUE(got) << c.rel << ": " << got.error().message();
      EXPECT_EQ(*got, c.body) << c.rel;
    } else {
      ASSERT_FALSE(got) << c.rel;
      EXPECT_EQ(got.error().message(), c.message);
      EXPECT_FALSE(got.error().cause()) << c.rel << ": a plain message";
    }
  }
}

TEST_F(Fetch, ManifestChecksComeBeforeAnyRequest) {
  Fetcher none = f;
  none.keyring = nullptr;
  none.chain = "bad/chain";
  Fetcher empty = f;
  empty.keyring = std::make_shared<selfupdate::Keyring>(std::vector<selfupdate::PublicKey>{});
  Fetcher badChain = f;
  badChain.chain = "tar nel";
  Fetcher badPlatform = f;
  badPlatform.platform = "windows/amd64";
  struct Case {
    const Fetcher* fetcher;
    std::string target;
    std::string message;
  } cases[] = {
      {&none, "stable", install::errNoKeyring.message()},
      {&empty, "stable", install::errNoKeyring.message()},
      {&badChain, "..", "install: bad chain name \"tar nel\""},
      {&badPlatform, "stable", "install: bad platform name \"windows/amd64\""},
      {&f, std::string(129, 's'), "install: bad release target \"" + std::string(129, 's') + "\""},
      {&f, ".stable", "install: bad release target \".stable\""},
      {&f, "", "install: bad release target \"\""},
  };
  for (const Case& c : cases) {
    auto m = c.fetcher->fetchManifest(base::background(), c.target);
    ASSERT_FALSE(m) << c.message;
    EXPECT_EQ(m.error().message(), c.message);
  }
  auto noKeys = none.fetchManifest(base::background(), "stable");
  ASSERT_FALSE(noKeys);
  EXPECT_EQ(noKeys.error(), install::errNoKeyring);  // itself, not wrapped
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Fetch, ManifestThenSignatureThenCheck) {
  std::string good = R"({"chain":"tarnel","platform":"windows-amd64","version":"1.2.3",)"
                     R"("artifacts":[{"name":"install.ps1","sha256":"00","size":1}]})"
                     "\n";
  std::string sig = SigningKey::get().sign(good);
  publish(good, sig);
  auto fetched = f.fetchManifest(base::background(), "stable");
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(fetched->mBytes, good);
  EXPECT_EQ(fetched->sig, sig);
  EXPECT_EQ(fetched->manifest.version, "1.2.3");
  ASSERT_EQ(fetched->manifest.artifacts.size(), 1u);
  EXPECT_EQ(fetched->manifest.artifacts[0].name, "install.ps1");
  EXPECT_EQ(server.paths(), (std::vector<std::string>{manifestPath, sigPath}));

  EXPECT_EQ(fetched->manifest.chain, "tarnel");

  std::string other = R"({"chain":"tarnel","platform":"linux-amd64","version":"1",)"
                      R"("artifacts":[{"name":"a"}]})";
  publish(other, SigningKey::get().sign(other));
  auto wrong = f.fetchManifest(base::background(), "stable");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(base::is(wrong.error(), install::errWrongChain));
  EXPECT_TRUE(wrong.error().message().starts_with(install::errWrongChain.message()));
}

TEST_F(Fetch, ManifestAndSignatureLimits) {
  std::string manifest = R"({"chain":"tarnel"})";
  struct Case {
    const char* name;
    std::string manifest;
    std::string sig;  // "-" for none served
    std::string message;
    std::vector<std::string> paths;
  } cases[] = {
      {"manifest at its limit",
       std::string(1048576, ' '),
       "-",
       "install: fetch manifest signature: status 404 Not Found",
       {manifestPath, sigPath}},
      {"manifest over its limit",
       std::string(1048577, ' '),
       "-",
       "install: fetch manifest: tarnel/stable/windows-amd64/manifest.json exceeds 1048576 bytes",
       {manifestPath}},
      {"signature of 65 bytes",
       manifest,
       std::string(65, 's'),
       selfupdate::errBadSignature.message(),
       {manifestPath, sigPath}},
      {"signature of 66 bytes",
       manifest,
       std::string(66, 's'),
       "install: fetch manifest signature: tarnel/stable/windows-amd64/manifest.json.sig exceeds "
       "65 bytes",
       {manifestPath, sigPath}},
      {"empty signature", manifest, "", selfupdate::errUnsigned.message(), {manifestPath, sigPath}},
      {"manifest missing",
       "-",
       "-",
       "install: fetch manifest: status 404 Not Found",
       {manifestPath}},
  };
  for (const Case& c : cases) {
    size_t before = server.paths().size();
    server.putFile("manifest", c.manifest);
    server.putFile("sig", c.sig);
    std::string routes;
    if (c.manifest != "-") routes += manifestPath + " file=manifest\n";
    if (c.sig != "-") routes += sigPath + " file=sig\n";
    server.routes(routes);
    auto m = f.fetchManifest(base::background(), "stable");
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().message(), c.message) << c.name;
    std::vector<std::string> paths = server.paths();
    paths.erase(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(paths, c.paths) << c.name;
  }
}

TEST_F(Fetch, ArtifactDownloadsIntoTheDirectory) {
  std::string script = "Write-Output 'installing'\n";
  server.putFile("script", script);
  server.routes("/tarnel/1.2.3/windows-amd64/install.ps1 file=script\n");
  Entry a{"install.ps1", sha256(script), static_cast<int64_t>(script.size()), 0};
  auto ok = f.fetchArtifact(base::background(), "1.2.3", dir, a);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"install.ps1"});
  EXPECT_EQ(readFile(dir + "/install.ps1"), script);

  auto bad = f.fetchArtifact(base::background(), "../1.2.3", dir, a);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "install: bad release version \"../1.2.3\"");
  EXPECT_EQ(server.requests().size(), 1u);
}

// What each failure of fetchArtifact says, whether it sent the request, and what it leaves.
TEST_F(Fetch, ArtifactFailures) {
  const std::string from = "tarnel/1.2.3/windows-amd64";
  const std::string at = "/" + from + "/";
  std::string ten = "0123456789";
  server.putFile("ten", ten);
  server.routes(at + "exact file=ten\n" + at + "long size=20\n" + at + "short size=5\n" + at +
                "one size=1\n");
  struct Case {
    Entry a;
    std::string message;
    bool requested;
    const char* left;  // the file left in dir, or null for none
  } cases[] = {
      {{"neg", "", -1, 0}, mismatch + ": neg declares out-of-range size -1", false, nullptr},
      {{"huge", "", 8589934593, 0},
       mismatch + ": huge declares out-of-range size 8589934593",
       false,
       nullptr},
      {{"largest", "", 8589934592, 0},
       "install: fetch largest: status 404 Not Found",
       true,
       nullptr},
      {{"", "", 1, 0}, mismatch + ": unsafe artifact name \"\"", false, nullptr},
      {{"manifest.json", "", 1, 0},
       mismatch + ": unsafe artifact name \"manifest.json\"",
       false,
       nullptr},
      {{"..", "", 1, 0}, mismatch + ": unsafe artifact name \"..\"", false, nullptr},
      {{"a/b", "", 1, 0}, mismatch + ": unsafe artifact name \"a/b\"", false, nullptr},
      {{"a\\b", "", 1, 0}, mismatch + ": unsafe artifact name \"a\\\\b\"", false, nullptr},
      {{"c:x", "", 1, 0}, mismatch + ": unsafe artifact name \"c:x\"", false, nullptr},
      {{"/abs", "", 1, 0}, mismatch + ": unsafe artifact name \"/abs\"", false, nullptr},
      // A NUL would cut the URL and the file name short; other controls have no place in either.
      {{std::string("install.ps1\0evil", 16), "", 1, 0},
       mismatch + ": unsafe artifact name \"install.ps1\\x00evil\"",
       false,
       nullptr},
      {{"a\tb", "", 1, 0}, mismatch + ": unsafe artifact name \"a\\tb\"", false, nullptr},
      {{"a\x7f", "", 1, 0}, mismatch + ": unsafe artifact name \"a\\x7f\"", false, nullptr},
      {{"caf\u00e9", "", 1, 0}, "install: fetch caf\u00e9: status 404 Not Found", true, nullptr},
      {{"manifest.json.sig", "", 1, 0},
       "install: fetch manifest.json.sig: status 404 Not Found",
       true,
       nullptr},
      {{"MANIFEST.JSON", "", 1, 0},
       "install: fetch MANIFEST.JSON: status 404 Not Found",
       true,
       nullptr},
      {{"ab:c", "", 1, 0}, "install: fetch ab:c: status 404 Not Found", true, nullptr},
      {{"long", sha256(std::string(20, 'x')), 10, 0},
       mismatch + ": long is 11 bytes, manifest says 10",
       true,
       "xxxxxxxxxxx"},
      {{"short", sha256("xxxxx"), 10, 0},
       mismatch + ": short is 5 bytes, manifest says 10",
       true,
       "xxxxx"},
      {{"one", sha256(""), 0, 0}, mismatch + ": one is 1 bytes, manifest says 0", true, "x"},
      {{"exact", "84D89877F0D4041EFB6BF91A16F0248F2FD573E6AF05C19F96BEDB9F882F7882", 10, 0},
       mismatch + ": exact sha256 " + sha256(ten) +
           " != manifest 84D89877F0D4041EFB6BF91A16F0248F2FD573E6AF05C19F96BEDB9F882F7882",
       true,
       "0123456789"},
  };
  ASSERT_EQ(sha256(ten), "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882");
  for (const Case& c : cases) {
    size_t before = server.requests().size();
    testsupport::TempDir intoDir("tarnel-fetch-into-");
    std::string into = intoDir.path();
    auto st = f.fetchArtifactFrom(base::background(), from, into, c.a);
    ASSERT_FALSE(st) << c.a.name;
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(base::is(st.error(), errArtifactMismatch), c.message.starts_with(mismatch));
    EXPECT_EQ(server.requests().size(), before + (c.requested ? 1 : 0)) << c.a.name;
    if (c.left == nullptr) {
      EXPECT_TRUE(listDir(into).empty()) << c.a.name;
    } else {
      EXPECT_EQ(listDir(into), std::vector<std::string>{c.a.name});
      EXPECT_EQ(readFile(platform::joinPath(into, c.a.name)), c.left);
    }
  }
}

// A failure of the transfer itself: a request error before the response, a plain download
// error after it, with what arrived left in the file.
TEST_F(Fetch, ArtifactTransferFailures) {
  const std::string from = "tarnel/1.2.3/windows-amd64";
  server.routes("/" + from + "/cut size=20 send=5\n/" + from + "/slow delay=5 size=10\n");
  f.client = std::make_shared<install::http::Client>(500ms);

  auto slow = f.fetchArtifactFrom(base::background(), from, dir, {"slow", sha256(""), 10, 0});
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().message().starts_with("install: fetch slow: Get \"" + server.url() +
                                                 "/" + from + "/slow\": "))
      << slow.error().message();
  EXPECT_NE(base::as<install::http::RequestError>(slow.error()), nullptr);
  EXPECT_TRUE(listDir(dir).empty());

  auto cut = f.fetchArtifactFrom(base::background(), from, dir, {"cut", sha256(""), 20, 0});
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("install: download cut: "))
      << cut.error().message();
  EXPECT_EQ(base::as<install::http::RequestError>(cut.error()), nullptr);
  EXPECT_EQ(readFile(dir + "/cut"), "xxxxx");
}

TEST_F(Fetch, ExistingFileIsLeftUntouched) {
  server.routes("/r/install.ps1 text=new\n");
  ASSERT_TRUE(
      platform::createFile(dir + "/install.ps1", 0644, platform::Create::exclusive)->write("kept"));
  auto st = f.fetchArtifactFrom(base::background(), "r", dir, {"install.ps1", sha256("new"), 3, 0});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("install: create install.ps1: "))
      << st.error().message();
  EXPECT_EQ(server.paths(), std::vector<std::string>{"/r/install.ps1"});
  EXPECT_EQ(readFile(dir + "/install.ps1"), "kept");
}

TEST_F(Fetch, ModesSizesEncodingsAndExpansion) {
  std::string text;
  for (int i = 0; text.size() < 3 * 1024 * 1024; i++) text += fmt::format("line {}\n", i);
  server.putFile("text", text);
  ASSERT_EQ(testsupport::shell("printf 'expanded' | zstd -q -c >" + dir + "/z"), 0);
  std::string zst = readFile(dir + "/z");
  ASSERT_TRUE(platform::removeFile(dir + "/z"));
  server.putFile("zst", zst);
  server.routes(
      "/r/default file=text\n/r/readonly text=ro\n/r/setuid text=ro\n/r/setgid text=ro\n/r/zipped "
      "file=text gzip\n/r/empty size=0\n"
      "/r/tool.txt.zst file=zst\n/r/tool.txt.ZST file=zst\n");
  ::umask(022);
  struct Case {
    Entry a;
    const char* left;  // the one new file
    uint32_t mode;
  } cases[] = {
      {{"default", sha256(text), static_cast<int64_t>(text.size()), 0}, "default", 0644},
      {{"readonly", sha256("ro"), 2, 0444}, "readonly", 0444},
      {{"zipped", sha256(text), static_cast<int64_t>(text.size()), 0}, "zipped", 0644},
      {{"empty", sha256(""), 0, 0}, "empty", 0644},
      {{"tool.txt.zst", sha256(zst), static_cast<int64_t>(zst.size()), 0600}, "tool.txt", 0644},
      {{"setuid", sha256("ro"), 2, 04755}, "setuid", 0644},  // only owner-write counts
      {{"setgid", sha256("ro"), 2, 02555}, "setgid", 0444},
      {{"tool.txt.ZST", sha256(zst), static_cast<int64_t>(zst.size()), 0}, "tool.txt.ZST", 0644},
  };
  for (const Case& c : cases) {
    testsupport::TempDir intoDir("tarnel-fetch-into-");
    std::string into = intoDir.path();
    auto st = f.fetchArtifactFrom(base::background(), "r", into, c.a);
    ASSERT_TRUE(st) << c.a.name << ": " << st.error().message();
    EXPECT_EQ(listDir(into), std::vector<std::string>{c.left});
    struct stat info {};
    ASSERT_EQ(::stat(platform::joinPath(into, c.left).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.mode) << c.a.name;
  }
}

// patterned is `n` bytes in which every 8-byte word holds its own offset, so that a byte out
// of place, doubled or dropped shows.
std::string patterned(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i / 8) >> (8 * (i % 8)));
  return s;
}

// Bodies of several megabytes go through the copy's ring of buffers many times over: the file
// and the digest get every byte in order, whether the body ends on a buffer's edge or inside
// one, and whether it comes gzip-encoded.
TEST_F(Fetch, LargeArtifactsArriveWholeInFileAndDigest) {
  const size_t buffer = 512 * 1024;  // the copy's buffer size; the sizes below straddle it
  std::string body = patterned(5 * buffer + 12345);
  server.putFile("body", body);
  server.routes("/r/big file=body\n/r/zipped file=body gzip\n/r/edge size=" +
                std::to_string(4 * buffer) + "\n");
  std::string edge(4 * buffer, 'x');
  struct Case {
    Entry a;
    const std::string* content;
  } cases[] = {
      {{"big", sha256(body), static_cast<int64_t>(body.size()), 0}, &body},
      {{"zipped", sha256(body), static_cast<int64_t>(body.size()), 0}, &body},
      {{"edge", sha256(edge), static_cast<int64_t>(edge.size()), 0}, &edge},
  };
  for (const Case& c : cases) {
    auto st = f.fetchArtifactFrom(base::background(), "r", dir, c.a);
    ASSERT_TRUE(st) << c.a.name << ": " << st.error().message();
    EXPECT_TRUE(readFile(dir + "/" + c.a.name) == *c.content) << c.a.name;
  }

  // A manifest digest of a body that differs in its last byte only: the digest covers the last,
  // partly filled buffer too, and the file is complete.
  std::string changed = body;
  changed.back() = static_cast<char>(changed.back() ^ 1);
  testsupport::TempDir intoDir("tarnel-fetch-into-");
  auto st = f.fetchArtifactFrom(base::background(), "r", intoDir.path(),
                                {"big", sha256(changed), static_cast<int64_t>(body.size()), 0});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            mismatch + ": big sha256 " + sha256(body) + " != manifest " + sha256(changed));
  EXPECT_TRUE(readFile(intoDir.path() + "/big") == body);
}

// A body cut off after several buffers, or longer than declared by a few bytes past a buffer's
// edge: the file holds exactly the bytes that arrived, up to the declared size and one more.
TEST_F(Fetch, CutOrOverlongLargeBodiesLeaveWhatArrived) {
  const size_t buffer = 512 * 1024;
  size_t cutAt = 5 * buffer + 7;
  server.routes("/r/cut size=" + std::to_string(8 * buffer) + " send=" + std::to_string(cutAt) +
                "\n/r/long size=" + std::to_string(2 * buffer + 10) + "\n");
  auto cut = f.fetchArtifactFrom(base::background(), "r", dir,
                                 {"cut", sha256(""), static_cast<int64_t>(8 * buffer), 0});
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("install: download cut: "))
      << cut.error().message();
  EXPECT_TRUE(readFile(dir + "/cut") == std::string(cutAt, 'x'));

  auto declared = static_cast<int64_t>(2 * buffer);
  auto longer =
      f.fetchArtifactFrom(base::background(), "r", dir, {"long", sha256(""), declared, 0});
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message(), mismatch + ": long is " + std::to_string(declared + 1) +
                                          " bytes, manifest says " + std::to_string(declared));
  EXPECT_EQ(std::filesystem::file_size(dir + "/long"), 2 * buffer + 1);
}

// A write that fails after several buffers is a download failure; the file holds what was
// written before it.
TEST_F(Fetch, AFailedWriteIsADownloadFailure) {
  const size_t buffer = 512 * 1024;
  std::string body = patterned(6 * buffer);
  server.putFile("body", body);
  server.routes("/r/big file=body\n");
  const size_t allowed = 3 * buffer + 100;
  // The size limit applies to the whole process, so the download runs in a child. The child
  // ends with _Exit: running the static destructors would remove the test authority's folder.
  auto fetchWithinLimit = [&] {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{allowed, allowed};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto done = f.fetchArtifactFrom(base::background(), "r", dir,
                                    {"big", sha256(body), static_cast<int64_t>(body.size()), 0});
    if (done) std::_Exit(2);
    std::fprintf(stderr, "%s\n", done.error().message().c_str());
    std::_Exit(0);
  };
  EXPECT_EXIT(fetchWithinLimit(), ::testing::ExitedWithCode(0),
              "install: download big: write .*/big: file too large");
  EXPECT_TRUE(readFile(dir + "/big") == body.substr(0, allowed));
}

TEST_F(Fetch, WithoutAClientEachRequestGetsTheDefaultOne) {
  server.routes("/r/a text=abc\n");
  f.client = nullptr;
  ASSERT_TRUE(f.fetchArtifactFrom(base::background(), "r", dir, {"a", sha256("abc"), 3, 0}));
  EXPECT_EQ(readFile(dir + "/a"), "abc");
  EXPECT_EQ(install::stopPatience, std::chrono::minutes(30));
}

}  // namespace
