// Stands in for Windows PowerShell: checks the arguments the setup passes, records them (with
// the environment and working directory) when TARNEL_FAKE_RECORD names a folder, waits before
// it opens the script until the file TARNEL_FAKE_HOLD names exists (so that a test can act
// between the unpacking and the script's start), and runs the install script, whose lines are a
// small command language:
//   echo TEXT     writes TEXT to standard output
//   type NAME     writes the content of NAME, beside the script, to standard output
//   exit CODE     ends with CODE (decimal, up to 4294967295)
//   wait PATH     waits until the file PATH exists, so that a test can hold the install at a
//                 stage; after a minute it gives up and ends with 70
#include <cstdlib>

#include "tests/windows/standin.h"

namespace {

bool waitFor(const std::string& path) {
  std::wstring name = standin::utf16(path);
  for (int waited = 0; waited < 60000; waited += 20) {
    if (GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    Sleep(20);
  }
  return false;
}

int runScript(const std::string& path) {
  std::string dir = path.substr(0, path.find_last_of("\\/") + 1);
  std::string text = standin::readFile(path);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("echo ")) standin::say(line.substr(5));
    if (line.starts_with("type ")) standin::say(standin::readFile(dir + line.substr(5)));
    if (line.starts_with("wait ") && !waitFor(line.substr(5))) {
      standin::say("powershell.exe: no " + line.substr(5) + " after a minute");
      return 70;
    }
    if (line.starts_with("exit ")) {
      return static_cast<int>(std::strtoul(line.substr(5).c_str(), nullptr, 10));
    }
  }
  return 0;
}

}  // namespace

int main() {
  std::vector<std::string> args = standin::arguments();
  std::string record = standin::env("TARNEL_FAKE_RECORD");
  if (!record.empty()) {
    wchar_t cwd[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, cwd);
    standin::writeFile(record + "\\powershell.args", standin::joinLines(args, 1));
    standin::writeFile(record + "\\powershell.env", standin::environmentBlock());
    standin::writeFile(record + "\\powershell.cwd", standin::utf8(cwd));
  }
  if (args.size() != 7 || args[1] != "-NoProfile" || args[2] != "-ExecutionPolicy" ||
      args[3] != "Bypass" || args[4] != "-File" || args[6] != "-NoRestart") {
    standin::say("powershell.exe: unexpected arguments");
    return 64;
  }
  std::string hold = standin::env("TARNEL_FAKE_HOLD");
  if (!hold.empty() && !waitFor(hold)) {
    standin::say("powershell.exe: no " + hold + " after a minute");
    return 70;
  }
  return runScript(args[5]);
}
