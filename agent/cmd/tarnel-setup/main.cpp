// The program's entry: everything happens in run, whose result is the exit code.
#include "agent/cmd/tarnel-setup/setup.h"
#include "agent/platform/platform.h"

int main() {
  platform::init();
  return static_cast<int>(setup::run(platform::arguments()));
}
