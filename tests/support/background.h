// A helper program that a test starts and that runs beside it until the test stops it: a
// server on loopback that says on its first line of output where it listens.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/wait.h"

namespace testsupport {

class Background {
 public:
  // Background starts `argv` (argv[0] looked up on PATH) with its standard error into
  // `logPath`. Its standard input is a pipe that closes when the test process ends, however
  // it ends, so a helper that exits at the end of its input never outlives the test.
  Background(const std::vector<std::string>& argv, const std::string& logPath);
  // The destructor stops it.
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // firstLine waits for the first line of standard output, without its line feed; nullopt
  // when the program ended or said nothing by the deadline.
  std::optional<std::string> firstLine(std::chrono::milliseconds deadline = patience);
  // stop ends the program with SIGTERM and waits until it is gone.
  void stop();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

}  // namespace testsupport
