// Running another program from a test and keeping what it says.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct Ran {
  int code;            // the exit code, or -1 when the program could not be run
  std::string output;  // standard output and error together, or why it could not be run
};

// run starts `program` with `args` (no shell between) and exactly the environment `env`
// ("NAME=value" entries), and waits for it.
Ran run(const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::string>& env);

// withEnvironment is the test's own environment with `extra` after it.
std::vector<std::string> withEnvironment(const std::vector<std::string>& extra);

// shell runs a command line with the system's shell and returns its exit code, or -1 when it
// did not exit normally.
int shell(const std::string& command);
// shellOutput runs a command line with sh and the test's environment and keeps its output.
Ran shellOutput(const std::string& command);

}  // namespace testsupport
