#include "release_fixture.h"

#include <gmock/gmock.h>

#include <filesystem>

#include "agent/selfupdate/keyring.h"
#include "support/files.h"
#include "tool_harness.h"

namespace tooltest {

using testsupport::readFile;
using testsupport::writeFile;

void ReleaseFixture::SetUp() {
  testsupport::Ran made = release({"keygen", s.path("keys")});
  ASSERT_EQ(made.code, 0) << made.output;
  script = "Write-Output \"install: ready\"\r\n";
  // Repetitive enough that compression shows, with bytes of every value in it.
  for (int i = 0; i < 20000; i++) agent += std::string(1, static_cast<char>(i % 251)) + "agent ";
  writeFile(s.path("build/install.ps1"), script);
  writeFile(s.path("build/agent.msi"), agent);
}

void ReleaseFixture::refused(const std::function<testsupport::Ran()>& command,
                             const std::string& says) {
  Tree before = snapshot(s.path("site"));
  testsupport::Ran r = command();
  EXPECT_EQ(r.code, 1) << says << "\n" << r.output;
  EXPECT_THAT(r.output, ::testing::HasSubstr(says));
  EXPECT_THAT(r.output, ::testing::Not(::testing::HasSubstr("compressing")));
  EXPECT_EQ(snapshot(s.path("site")), before) << says;
  EXPECT_THAT(stagingFolders(), ::testing::IsEmpty()) << says;
}

std::vector<std::string> ReleaseFixture::stagingFolders() {
  std::vector<std::string> found;
  for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator(s.path())) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".tarnel-publish-")) found.push_back(name);
  }
  return found;
}

std::string ReleaseFixture::fingerprintOf(const std::string& ring) {
  testsupport::Ran listed = release({"keyring", "list", s.path(ring + "/keyring.pem")});
  EXPECT_EQ(listed.code, 0) << listed.output;
  return listed.output.substr(3, listed.output.find('\n') - 3);
}

std::vector<std::string> ReleaseFixture::builds() const {
  return {s.path("build/install.ps1"), s.path("build/agent.msi")};
}

std::vector<std::string> ReleaseFixture::releaseArgs(const std::string& command,
                                                     const std::string& version,
                                                     const std::string& target,
                                                     const std::string& keys,
                                                     const std::string& ring) const {
  return {command,
          "--chain",
          "tarnel",
          "--platform",
          "windows-amd64",
          "--version",
          version,
          "--target",
          target,
          "--key",
          s.path(keys + "/release.key"),
          "--keyring",
          s.path(ring + "/keyring.pem"),
          "--out",
          s.path("site")};
}

testsupport::Ran ReleaseFixture::publish(const std::string& version, const std::string& target,
                                         const std::vector<std::string>& extra,
                                         const std::vector<std::string>& files,
                                         const std::string& keys, const std::string& ring) {
  std::vector<std::string> args = releaseArgs("publish", version, target, keys, ring);
  args.insert(args.end(), extra.begin(), extra.end());
  const std::vector<std::string>& given = files.empty() ? builds() : files;
  args.insert(args.end(), given.begin(), given.end());
  return release(args);
}

base::Result<install::Manifest> ReleaseFixture::check(const std::string& middle,
                                                      const std::string& ring) {
  std::string dir = s.path("site/tarnel/" + middle + "/windows-amd64/");
  auto keyring = selfupdate::newKeyring({readFile(s.path(ring + "/keyring.pem"))});
  if (!keyring) return keyring.error();
  return install::checkManifest(&*keyring, "tarnel", "windows-amd64",
                                readFile(dir + "manifest.json"),
                                readFile(dir + "manifest.json.sig"));
}

}  // namespace tooltest
