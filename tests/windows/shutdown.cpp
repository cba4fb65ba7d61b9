// Stands in for shutdown.exe: records its arguments when TARNEL_FAKE_RECORD names a folder.
#include "tests/windows/standin.h"

int main() {
  std::string record = standin::env("TARNEL_FAKE_RECORD");
  if (!record.empty()) {
    standin::writeFile(record + "\\shutdown.args", standin::joinLines(standin::arguments(), 1));
  }
  return 0;
}
