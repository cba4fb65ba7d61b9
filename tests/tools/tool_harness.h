// Runs the built release tool and programs like it, each test in a scratch folder of its own
// (testsupport::TempDir).
#pragma once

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

// minimalPe is an unsigned PE32+ image of headers only that carries a setup program's build
// record: version 9.9.9, release server https://pe.example.
std::string minimalPe();
// signedPe is the PE32+ `image` as signing leaves it: zero bytes up to the next 8-byte
// boundary, then a 16-byte certificate table that the header's data directory records.
std::string signedPe(std::string image);

}  // namespace tooltest
