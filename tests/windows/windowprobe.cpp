// Tells the window tests what a top-level window shows, as X cannot: its controls are not X
// windows. Prints nothing and ends with 1 when no visible top-level window has the title;
// otherwise a line "window LEFT TOP RIGHT BOTTOM", then one line a control, in the order of
// the window's children:
//   CLASS<tab>VISIBLE<tab>ENABLED<tab>STYLE<tab>LEFT TOP RIGHT BOTTOM<tab>TEXT
// VISIBLE and ENABLED are 0 or 1, STYLE is hexadecimal, the rectangles are in screen
// coordinates, and TEXT has its backslashes, carriage returns and line feeds written as \\, \r
// and \n. With --modules it prints instead the path of each module that the window's process
// has loaded, one a line. With --hold it makes sure the desktop is there and stays until it is
// ended: Wine ends the prefix's desktop and services once its last program has ended, and a
// test's program that starts them again leaves them holding that test's output pipe.
//   windowprobe.exe [--modules] TITLE
//   windowprobe.exe --hold
#include "tests/windows/standin.h"

#include <psapi.h>

#include <cstdio>

namespace {

struct Search {
  std::wstring title;
  HWND found = nullptr;
};

BOOL CALLBACK matchTitle(HWND hwnd, LPARAM param) {
  auto* s = reinterpret_cast<Search*>(param);
  wchar_t text[256];
  int n = GetWindowTextW(hwnd, text, 256);
  if (!IsWindowVisible(hwnd) || s->title != std::wstring(text, n > 0 ? n : 0)) return TRUE;
  s->found = hwnd;
  return FALSE;
}

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string rect(HWND hwnd) {
  RECT r{};
  GetWindowRect(hwnd, &r);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%ld %ld %ld %ld", r.left, r.top, r.right, r.bottom);
  return buf;
}

// text asks the control's thread for its text, as a screen reader would.
std::string text(HWND hwnd) {
  auto n = SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0);
  std::wstring w(static_cast<size_t>(n) + 1, L'\0');
  auto got = SendMessageW(hwnd, WM_GETTEXT, w.size(), reinterpret_cast<LPARAM>(w.data()));
  w.resize(static_cast<size_t>(got));
  return standin::utf8(w.c_str());
}

BOOL CALLBACK printControl(HWND hwnd, LPARAM) {
  wchar_t cls[128];
  int n = GetClassNameW(hwnd, cls, 128);
  auto style = static_cast<unsigned long>(GetWindowLongW(hwnd, GWL_STYLE));
  std::printf("%s\t%d\t%d\t%lx\t%s\t%s\n", standin::utf8(std::wstring(cls, n).c_str()).c_str(),
              IsWindowVisible(hwnd) ? 1 : 0, IsWindowEnabled(hwnd) ? 1 : 0, style,
              rect(hwnd).c_str(), escaped(text(hwnd)).c_str());
  return TRUE;
}

int printModules(HWND hwnd) {
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (process == nullptr) return 3;
  HMODULE modules[1024];
  DWORD size = 0;
  BOOL listed = EnumProcessModules(process, modules, sizeof modules, &size);
  for (DWORD i = 0; listed && i < size / sizeof(HMODULE) && i < 1024; i++) {
    wchar_t path[MAX_PATH];
    if (GetModuleFileNameExW(process, modules[i], path, MAX_PATH) > 0) {
      std::printf("%s\n", standin::utf8(path).c_str());
    }
  }
  CloseHandle(process);
  return listed ? 0 : 3;
}

}  // namespace

int main() {
  std::vector<std::string> args = standin::arguments();
  if (args.size() == 2 && args[1] == "--hold") {
    GetDesktopWindow();
    Sleep(INFINITE);
  }
  bool modules = args.size() == 3 && args[1] == "--modules";
  if (args.size() != (modules ? 3u : 2u)) {
    std::fprintf(stderr, "usage: windowprobe.exe [--modules] TITLE | --hold\n");
    return 2;
  }
  Search s{standin::utf16(args.back())};
  EnumWindows(matchTitle, reinterpret_cast<LPARAM>(&s));
  if (s.found == nullptr) return 1;
  if (modules) return printModules(s.found);
  std::printf("window %s\n", rect(s.found).c_str());
  EnumChildWindows(s.found, printControl, 0);
  return 0;
}
