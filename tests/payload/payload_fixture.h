// The fixture of the payload's tests: a program file written to a scratch folder, opened as the
// setup opens its own, and unpacked into a folder beside it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "agent/payload/payload.h"
#include "support/temp_dir.h"

namespace payloadtest {

class Payload : public testing::Test {
 protected:
  void SetUp() override;

  // write writes `bytes` to `name` in the test's folder.
  void write(const std::string& name, std::string_view bytes);
  // open opens `name` in the test's folder as the program file and finds its payload.
  base::Result<payload::Archive> open(const std::string& name);
  // openBytes opens `program` as the program file.
  base::Result<payload::Archive> openBytes(std::string_view program);
  // extract unpacks `z` into `dir` with the test's number of workers.
  base::Status extract(const payload::Archive& z, const std::string& dir);
  // unpack opens `program` and extracts it into unpacked.
  base::Status unpack(std::string_view program);
  // content is the unpacked file `rel`, or the reason it cannot be read in angle brackets.
  std::string content(const std::string& rel);

  testsupport::TempDir scratch{"payload-test-"};
  std::string root, unpacked;
  platform::File programFile;
  unsigned workers = payload::unpackWorkers();
};

// Unpack runs each unpacking test with one worker (all on the calling thread) and with several,
// more than the entries of most tests, whose outcome must be the same. A test program that has
// such tests instantiates them with workerCounts, named by workersName.
class Unpack : public Payload, public testing::WithParamInterface<unsigned> {
 protected:
  void SetUp() override;
};

inline const auto workerCounts = testing::Values(1u, 2u, 8u);
std::string workersName(const testing::TestParamInfo<unsigned>& param);

}  // namespace payloadtest
