// Runs a program and prints its whole 32-bit exit code, which a Linux parent of wine sees only
// the low 8 bits of.
//   exitcode.exe [--limited] PROGRAM [ARGS...]
// With --limited the program gets the limited token linked to this process's (elevated) one,
// as a standard user's program would run. EXITCODE_TEMP, when set, becomes the program's TEMP
// and TMP (Wine's own come from the registry, over the Linux environment).
#include <cstdio>

#include "agent/platform/internal/windows/command_line.h"
#include "tests/windows/standin.h"

namespace {

// limitedToken is the linked token of the current one: the limited half of an administrator.
HANDLE limitedToken() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  TOKEN_LINKED_TOKEN linked{};
  DWORD len = 0;
  BOOL ok = GetTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, &len);
  CloseHandle(token);
  return ok ? linked.LinkedToken : nullptr;
}

}  // namespace

int main() {
  std::vector<std::string> args = standin::arguments();
  size_t first = 1;
  bool limited = args.size() > 1 && args[1] == "--limited";
  if (limited) first++;
  if (args.size() <= first) {
    std::fprintf(stderr, "usage: exitcode.exe [--limited] PROGRAM [ARGS...]\n");
    return 2;
  }
  std::string temp = standin::env("EXITCODE_TEMP");
  if (!temp.empty()) {
    SetEnvironmentVariableW(L"TEMP", standin::utf16(temp).c_str());
    SetEnvironmentVariableW(L"TMP", standin::utf16(temp).c_str());
  }
  std::vector<std::string> rest(args.begin() + static_cast<long>(first) + 1, args.end());
  std::wstring line = standin::utf16(platform::internal::commandLine(args[first], rest));
  std::wstring program = standin::utf16(args[first]);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  BOOL started;
  if (limited) {
    HANDLE token = limitedToken();
    if (token == nullptr) {
      std::fprintf(stderr, "exitcode.exe: no linked token (%lu)\n", GetLastError());
      return 2;
    }
    started = CreateProcessAsUserW(token, program.c_str(), line.data(), nullptr, nullptr, FALSE, 0,
                                   nullptr, nullptr, &si, &pi);
    CloseHandle(token);
  } else {
    started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &si, &pi);
  }
  if (!started) {
    std::fprintf(stderr, "exitcode.exe: cannot start %s (%lu)\n", args[first].c_str(),
                 GetLastError());
    return 2;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  std::printf("%lu\n", static_cast<unsigned long>(code));
  return 0;
}
