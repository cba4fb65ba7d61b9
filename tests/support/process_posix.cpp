// The parts of process.h that need a POSIX shell.
#include <sys/wait.h>

#include <cstdlib>

#include "support/process.h"

namespace testsupport {

int shell(const std::string& command) {
  int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Ran shellOutput(const std::string& command) {
  return run("/bin/sh", {"-c", command}, withEnvironment({}));
}

}  // namespace testsupport
