// The process's own facts on Windows: elevation, own file and parent, temporary and Windows
// directories, environment, the install lock, the elevation prompt, the message box and device
// names.
#include "agent/platform/platform.h"

#include <windows.h>

#include <sddl.h>
#include <shellapi.h>
#include <winternl.h>

#include <optional>
#include <vector>

#include "agent/platform/internal/windows/errors.h"
#include "agent/platform/internal/windows/handles.h"
#include "agent/platform/internal/windows/procedure.h"
#include "agent/platform/internal/windows/wide.h"

extern "C" NTSTATUS NTAPI NtQueryVirtualMemory(HANDLE process, PVOID address, int infoClass,
                                               PVOID info, SIZE_T size, PSIZE_T returned);

namespace platform {

using internal::Handle;
using internal::isImageOf;
using internal::lastError;
using internal::narrow;
using internal::sized;
using internal::sysError;
using internal::systemProcedure;
using internal::wide;

namespace {

template <class Proc>
Proc procOf(FARPROC p) {
  return reinterpret_cast<Proc>(reinterpret_cast<void*>(p));
}

// mappedName is the name of the file mapped at `address`, as the kernel knows it now, asked of
// the kernel with a buffer that grows until the name fits. GetMappedFileNameW cuts a name longer
// than its buffer, and under Wine, whose own buffer is MAX_PATH long, fails for it.
base::Result<std::wstring> mappedName(void* address) {
  constexpr int memoryMappedFilenameInformation = 2;
  constexpr auto bufferOverflow = static_cast<NTSTATUS>(0x80000005);
  constexpr auto lengthMismatch = static_cast<NTSTATUS>(0xC0000004);
  NTSTATUS status = bufferOverflow;
  // A name has at most 32,767 characters.
  for (SIZE_T size = 1024; size <= 128 * 1024; size *= 2) {
    std::vector<LONGLONG> buf(size / sizeof(LONGLONG));
    status = NtQueryVirtualMemory(GetCurrentProcess(), address, memoryMappedFilenameInformation,
                                  buf.data(), size, nullptr);
    if (status == 0) {
      const auto* name = reinterpret_cast<const UNICODE_STRING*>(buf.data());
      return std::wstring(name->Buffer, name->Length / sizeof(wchar_t));
    }
    if (status != bufferOverflow && status != lengthMismatch) break;
  }
  return sysError("NtQueryVirtualMemory", "", RtlNtStatusToDosError(status));
}

// FileId is which file an open handle is: its volume and its number there.
struct FileId {
  DWORD volume = 0;
  uint64_t index = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> fileId(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber,
                uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
}

// imageOf is which file the process open as `process` runs.
std::optional<FileId> imageOf(HANDLE process) {
  std::wstring name(32768, L'\0');
  auto size = static_cast<DWORD>(name.size());
  if (!QueryFullProcessImageNameW(process, 0, name.data(), &size)) return std::nullopt;
  name.resize(size);
  Handle image(CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr));
  if (!image) return std::nullopt;
  return fileId(image.get());
}

// startedBefore reports whether the process open as `process` started before this one.
bool startedBefore(HANDLE process) {
  FILETIME theirs, ours, unused[3];
  return GetProcessTimes(process, &theirs, &unused[0], &unused[1], &unused[2]) &&
         GetProcessTimes(GetCurrentProcess(), &ours, &unused[0], &unused[1], &unused[2]) &&
         CompareFileTime(&theirs, &ours) <= 0;
}

}  // namespace

void init() {
  // An installer is often started from a Downloads folder that other programs can write to:
  // every library loaded from now on comes from the system directory.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

std::vector<std::string> arguments() {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; argv != nullptr && i < count; i++) args.push_back(narrow(argv[i]));
  LocalFree(argv);
  return args;
}

bool isElevated() {
  // An opened token, not the pseudo-handle of GetCurrentProcessToken, which Windows 7 lacks.
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  Handle held(token);
  TOKEN_ELEVATION elevation{};
  DWORD len = 0;
  return GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &len) &&
         len == sizeof elevation && elevation.TokenIsElevated != 0;
}

bool startedBySameProgram() {
  PROCESS_BASIC_INFORMATION basic{};
  if (NtQueryInformationProcess(GetCurrentProcess(), ProcessBasicInformation, &basic, sizeof basic,
                                nullptr) != 0) {
    return false;
  }
  auto parentId = static_cast<DWORD>(basic.InheritedFromUniqueProcessId);
  Handle parent(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parentId));
  // A parent that has ended may have left its number to a later process.
  if (!parent || !startedBefore(parent.get())) return false;
  auto own = openOwnImage();
  if (!own) return false;
  auto theirs = imageOf(parent.get());
  return theirs && theirs == fileId(own->native());
}

base::Result<std::string> ownPath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return lastError("GetModuleFileNameW");
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(2 * buf.size());
  }
}

base::Result<File> openOwnImage() {
  // The name of the file that backs the mapped image, as the kernel knows it now, is opened
  // through the global device namespace: a file put at the program's old name after a rename
  // is not the one this process runs.
  auto image = reinterpret_cast<void*>(ownModule());
  auto name = mappedName(image);
  if (!name) return name.error();
  // Windows gives a device path (\Device\HarddiskVolume3\...), Wine a drive path (\??\C:\...).
  const std::wstring dosDevices = L"\\??\\";
  auto file = openRead(narrow(name->starts_with(dosDevices) ? L"\\\\?\\" + name->substr(4)
                                                            : L"\\\\?\\GLOBALROOT" + *name));
  if (!file) return file.error();
  // The name is looked up again to open it: what it names by then must still be the image.
  if (!isImageOf(*file, image)) {
    return base::errorf("open {}: it is no longer the running program's file", file->path());
  }
  return file;
}

base::Result<std::string> windowsDirectory() {
  // The system's own answer, not %SystemRoot%: a user can set that variable for the programs
  // they start, and the elevated setup would run their powershell.exe.
  auto dir = sized([](wchar_t* buf, DWORD size) { return GetSystemWindowsDirectoryW(buf, size); });
  if (!dir) return lastError("GetSystemWindowsDirectoryW");
  return narrow(*dir);
}

uintptr_t ownModule() {
  HMODULE m = nullptr;
  if (!GetModuleHandleExW(0, nullptr, &m)) return 0;
  return reinterpret_cast<uintptr_t>(m);
}

std::string tempDir() {
  using GetTempPath2 = DWORD(WINAPI*)(DWORD, LPWSTR);
  static const auto getTempPath2 =
      procOf<GetTempPath2>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W"));
  auto dir = sized([](wchar_t* buf, DWORD size) {
    return getTempPath2 != nullptr ? getTempPath2(size, buf) : GetTempPathW(size, buf);
  });
  std::string path = dir ? narrow(*dir) : "";
  // "C:\Temp\" loses its backslash; a drive root "C:\" keeps it.
  if (path.size() > 3 && path.back() == '\\') path.pop_back();
  return path;
}

std::optional<std::string> getEnv(const std::string& name) {
  std::wstring w = wide(name);
  SetLastError(ERROR_SUCCESS);
  DWORD size = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  DWORD n = GetEnvironmentVariableW(w.c_str(), value.data(), size);
  value.resize(n < size ? n : 0);
  return narrow(value);
}

void setEnv(const std::string& name, const std::string& value) {
  SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
}

std::optional<std::string> machineEnv(const std::string& name) {
  using CreateBlock = BOOL(WINAPI*)(void**, HANDLE, BOOL);
  using DestroyBlock = BOOL(WINAPI*)(void*);
  static const auto create = reinterpret_cast<CreateBlock>(
      systemProcedure("userenv.dll", "CreateEnvironmentBlock").value_or(nullptr));
  static const auto destroy = reinterpret_cast<DestroyBlock>(
      systemProcedure("userenv.dll", "DestroyEnvironmentBlock").value_or(nullptr));
  void* block = nullptr;
  // Without a token, the block holds the system's variables alone.
  if (create == nullptr || destroy == nullptr || !create(&block, nullptr, FALSE)) {
    return std::nullopt;
  }
  std::optional<std::string> value;
  for (auto* e = static_cast<const wchar_t*>(block); *e != L'\0'; e += wcslen(e) + 1) {
    std::string entry = narrow(e);
    size_t eq = entry.find('=', 1);
    if (eq != std::string::npos && envNamesEqual(entry.substr(0, eq), name)) {
      value = entry.substr(eq + 1);
    }
  }
  destroy(block);
  return value;
}

std::vector<std::string> environment() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) out.push_back(narrow(e));
  FreeEnvironmentStringsW(block);
  return out;
}

bool envNamesEqual(std::string_view a, std::string_view b) {
  std::wstring wa = wide(a), wb = wide(b);
  return CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(),
                              static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

Elevated runElevated(const std::string& program, const std::string& parameters) {
  using ShellExecuteEx = BOOL(WINAPI*)(SHELLEXECUTEINFOW*);
  static const auto shellExecuteEx = reinterpret_cast<ShellExecuteEx>(
      systemProcedure("shell32.dll", "ShellExecuteExW").value_or(nullptr));
  if (shellExecuteEx == nullptr) return {Elevated::Outcome::failed, 0};
  std::wstring file = wide(program), params = wide(parameters);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!shellExecuteEx(&info)) {
    bool declined = GetLastError() == ERROR_CANCELLED;
    return {declined ? Elevated::Outcome::cancelled : Elevated::Outcome::failed, 0};
  }
  Handle copy(info.hProcess);
  DWORD code = 0;
  if (!copy || WaitForSingleObject(copy.get(), INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(copy.get(), &code)) {
    return {Elevated::Outcome::failed, 0};
  }
  return {Elevated::Outcome::exited, static_cast<uint32_t>(code)};
}

InstallLock::InstallLock(InstallLock&& other) noexcept : handle_(other.handle_) {
  other.handle_ = noFile;
}

InstallLock::~InstallLock() {
  if (handle_ == noFile) return;
  ReleaseMutex(handle_);
  CloseHandle(handle_);
}

base::Result<std::optional<InstallLock>> lockInstall(std::string_view name) {
  std::string global = "Global\\" + std::string(name);
  // Open to SYSTEM and Administrators, so that a run of a deployment tool as SYSTEM and an
  // administrator's both find it.
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GA;;;SY)(A;;GA;;;BA)",
                                                            SDDL_REVISION_1, &sd, nullptr)) {
    return lastError("CreateMutexW", global);
  }
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
  HANDLE mutex = CreateMutexW(&sa, FALSE, wide(global).c_str());
  DWORD made = GetLastError();
  LocalFree(sd);
  if (mutex == nullptr) return sysError("CreateMutexW", global, made);
  switch (WaitForSingleObject(mutex, 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // its holder ended without letting go
      return std::optional<InstallLock>(InstallLock(mutex));
    case WAIT_TIMEOUT:
      CloseHandle(mutex);
      return std::optional<InstallLock>();
    default: {
      base::Error err = lastError("wait", global);
      CloseHandle(mutex);
      return err;
    }
  }
}

void messageBox(const std::string& caption, const std::string& text) {
  MessageBoxW(nullptr, wide(text).c_str(), wide(caption).c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

bool errorIsTerminal() {
  return GetFileType(GetStdHandle(STD_ERROR_HANDLE)) == FILE_TYPE_CHAR;
}

bool isDosDeviceName(std::string_view element) {
  using IsDosDeviceName = ULONG(NTAPI*)(PCWSTR);
  static const auto isDevice = procOf<IsDosDeviceName>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlIsDosDeviceName_U"));
  // Without the system's answer, refusing is the safe one.
  if (isDevice == nullptr) return true;
  return isDevice(wide(element).c_str()) != 0;
}

}  // namespace platform
