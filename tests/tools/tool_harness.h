// Runs the built release tool and programs like it, each test in a scratch folder of its own
// (testsupport::TempDir).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/process.h"

namespace tooltest {

inline const std::string tool = TARNEL_TOOLS_DIR "/tarnel-release";

// run starts `program` with `args` (no shell between) and the test's environment plus `env`.
testsupport::Ran run(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {});
// release runs the release tool.
testsupport::Ran release(const std::vector<std::string>& args);

// Tree is everything under a folder, by path relative to it: a file's bytes, "link to " and a
// symbolic link's target, or "folder" for a folder. Two equal trees are byte for byte the same.
using Tree = std::map<std::string, std::string>;
Tree snapshot(const std::string& dir);

// privateKeyPem is an Ed25519 private key as a PEM block, as keygen writes release.key.
std::string privateKeyPem();

// minimalPe is an unsigned PE32+ image (testsupport::peImage) whose section carries a setup
// program's build record: version 9.9.9, release server https://pe.example.
std::string minimalPe();

}  // namespace tooltest
