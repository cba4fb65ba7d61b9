// The program's entry: everything happens in run, whose result is the exit code.
#include <string>
#include <vector>

#include "agent/cmd/tarnel-setup/setup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return static_cast<int>(setup::run(args));
}
