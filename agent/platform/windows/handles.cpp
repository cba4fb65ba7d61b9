// What an open handle tells of itself, and files opened inside a directory's handle.
#include "agent/platform/internal/windows/handles.h"

#include <winternl.h>

#include "agent/platform/internal/windows/errors.h"
#include "agent/platform/internal/windows/wide.h"

extern "C" NTSTATUS NTAPI NtAreMappedFilesTheSame(PVOID image, PVOID file);

namespace platform::internal {

std::optional<std::wstring> finalPath(HANDLE h) {
  return sized([h](wchar_t* buf, DWORD size) {
    return GetFinalPathNameByHandleW(h, buf, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  });
}

// Joins dirFinal and name with one backslash and compares the whole path, ignoring case:
// \\?\C:\Temp and a.exe match a handle whose final path is \\?\C:\Temp\A.EXE. A handle whose path
// can't be had counts as lying elsewhere.
bool liesAt(HANDLE h, std::wstring_view dirFinal, std::wstring_view name) {
  auto at = finalPath(h);
  if (!at) return false;
  std::wstring want = std::wstring(dirFinal) + L"\\" + std::wstring(name);
  return CompareStringOrdinal(at->c_str(), static_cast<int>(at->size()), want.c_str(),
                              static_cast<int>(want.size()), TRUE) == CSTR_EQUAL;
}

base::Result<Handle> openDirectory(std::wstring path) {
  // "C:" is the drive's current directory; its root is "C:\".
  if (path.empty() || path.back() == L':') path += L'\\';
  // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS.
  Handle dir(CreateFileW(path.c_str(), FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir) return lastError("open", narrow(path));
  return dir;
}

// C:\a.exe gives the name a.exe and the directory C:, which openDirectory makes C:\; \a.exe leaves
// an empty directory, which becomes \. A bare name is looked for in the current directory.
base::Result<Handle> openParent(const std::string& path, std::wstring& name) {
  std::wstring p = wide(path);
  size_t cut = p.find_last_of(L"\\/");
  name = cut == std::wstring::npos ? p : p.substr(cut + 1);
  return openDirectory(cut == std::wstring::npos ? L"." : p.substr(0, cut));
}

// The kernel resolves name from the open handle dir, not from a path, so renaming the directory
// meanwhile can't lead elsewhere.
base::Result<Handle> openAt(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG share,
                            ULONG disposition, ULONG options, PSECURITY_DESCRIPTOR sd) {
  UNICODE_STRING text;
  text.Buffer = const_cast<wchar_t*>(name.data());
  // The lengths are in bytes, so a.exe gives 10, and name needs no terminating null.
  text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, dir, sd);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  NTSTATUS status = NtCreateFile(&h, access, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                 share, disposition, options, nullptr, 0);
  if (status != 0) return sysError("open", narrow(name), RtlNtStatusToDosError(status));
  return Handle(h);
}

// Maps one byte of the file, enough for the kernel to compare what backs the two addresses; status
// 0 means the same file. Any failure on the way answers false.
bool isImageOf(const File& f, const void* image) {
  Handle mapping(CreateFileMappingW(f.native(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping) return false;
  void* view = MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 1);
  if (view == nullptr) return false;
  bool same = NtAreMappedFilesTheSame(const_cast<void*>(image), view) == 0;
  UnmapViewOfFile(view);
  return same;
}

}  // namespace platform::internal
