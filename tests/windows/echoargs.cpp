// Writes back how it was started, for the process runner's tests: each argument after its own
// name as CommandLineToArgvW splits the command line, then a line "env NAME=value" for each
// variable named in ECHO_ENV (names split at ","), and ends with the code given in ECHO_EXIT.
// With ECHO_HANDLE set to a handle value it writes the path of the file that handle is open on
// here ("handle PATH"), or "handle none".
#include <cstdlib>

#include "tests/windows/standin.h"

int main() {
  std::vector<std::string> args = standin::arguments();
  for (size_t i = 1; i < args.size(); i++) standin::say("arg " + args[i]);
  std::string names = standin::env("ECHO_ENV");
  for (size_t at = 0; !names.empty() && at <= names.size();) {
    size_t end = names.find(',', at);
    if (end == std::string::npos) end = names.size();
    std::string name = names.substr(at, end - at);
    standin::say("env " + name + "=" + standin::env(name.c_str()));
    at = end + 1;
  }
  std::string handle = standin::env("ECHO_HANDLE");
  if (!handle.empty()) {
    auto h = reinterpret_cast<HANDLE>(std::strtoull(handle.c_str(), nullptr, 10));
    wchar_t path[MAX_PATH];
    DWORD n = GetFinalPathNameByHandleW(h, path, MAX_PATH, FILE_NAME_NORMALIZED);
    standin::say(n > 0 && n < MAX_PATH ? "handle " + standin::utf8(path) : "handle none");
  }
  return static_cast<int>(std::strtoul(standin::env("ECHO_EXIT").c_str(), nullptr, 10));
}
