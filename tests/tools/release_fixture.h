// A release engineer's folder for the tests that publish: a key pair in keys/ (keys/keyring.pem
// is what setups carry), build/ with an install script and an agent package, and the release
// tree in site/.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/base/error.h"
#include "agent/install/manifest.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tooltest {

class ReleaseFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  // publish publishes `files` (default: build/install.ps1 and build/agent.msi) for tarnel
  // windows-amd64 into site/, signed with `keys`/release.key under `ring`/keyring.pem (folders
  // of the test's own), with `extra` options before the files.
  testsupport::Ran publish(const std::string& version, const std::string& target,
                           const std::vector<std::string>& extra = {},
                           const std::vector<std::string>& files = {},
                           const std::string& keys = "keys", const std::string& ring = "keys");

  // releaseArgs are the arguments of `command` (publish or promote) for tarnel windows-amd64
  // into site/, signed with `keys`/release.key under `ring`/keyring.pem.
  std::vector<std::string> releaseArgs(const std::string& command, const std::string& version,
                                       const std::string& target, const std::string& keys,
                                       const std::string& ring) const;

  // check reads the manifest of `middle` (a target or a version) in site/ as a setup carrying
  // `ring`/keyring.pem would.
  base::Result<install::Manifest> check(const std::string& middle,
                                        const std::string& ring = "keys");

  // refused runs `command` (a publish or a promote) and expects it to refuse with `says` before
  // compressing anything, leaving the tree byte for byte as it was and no staging folder behind.
  void refused(const std::function<testsupport::Ran()>& command, const std::string& says);

  // stagingFolders lists the staging folders beside the tree.
  std::vector<std::string> stagingFolders();

  // fingerprintOf is the fingerprint of the one key in `ring`/keyring.pem, as the tool shows it.
  std::string fingerprintOf(const std::string& ring);

  // builds are the default files to publish.
  std::vector<std::string> builds() const;

  testsupport::TempDir s;
  std::string script, agent;
};

}  // namespace tooltest
