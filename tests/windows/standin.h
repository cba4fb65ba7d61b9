// Shared parts of the small Windows programs that the tests put where the setup looks for
// Windows' own: arguments and environment as UTF-8, and writing records.
#pragma once

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent/base/utf8.h"

namespace standin {

inline std::string utf8(const wchar_t* s) {
  std::wstring_view w(s);
  return base::fromUtf16(
      std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

inline std::wstring utf16(const std::string& s) {
  std::u16string u = base::toUtf16(s);
  return std::wstring(u.begin(), u.end());
}

// arguments is the command line as CommandLineToArgvW splits it, program name first.
inline std::vector<std::string> arguments() {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; i < count; i++) args.push_back(utf8(argv[i]));
  LocalFree(argv);
  return args;
}

inline std::string env(const char* name) {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(utf16(name).c_str(), buf, 32768);
  return n > 0 && n < 32768 ? utf8(buf) : "";
}

inline std::string environmentBlock() {
  std::string out;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) out += utf8(e) + "\n";
  FreeEnvironmentStringsW(block);
  return out;
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  HANDLE h = CreateFileW(utf16(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD n = 0;
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
  CloseHandle(h);
}

inline std::string readFile(const std::string& path) {
  HANDLE h = CreateFileW(utf16(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "";
  std::string out;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(h);
  return out;
}

// say writes a line to standard output, which the setup redirects.
inline void say(const std::string& line) {
  std::string text = line + "\r\n";
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &n,
            nullptr);
}

inline std::string joinLines(const std::vector<std::string>& lines, size_t from) {
  std::string out;
  for (size_t i = from; i < lines.size(); i++) out += lines[i] + "\n";
  return out;
}

}  // namespace standin
