// Removal on Windows through handles: each entry is opened inside its directory's handle, so
// that a link is removed as a link and never followed.
#include <windows.h>

#include <vector>

#include "agent/platform/platform.h"
#include "agent/platform/windows/handles.h"
#include "agent/platform/windows/wide.h"

namespace platform {

namespace {

// A removal opens each entry to list it, to read and clear its attributes and to delete it.
constexpr ACCESS_MASK removalAccess =
    DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
constexpr ULONG anySharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Opened in place: a link is the link itself, not what it names.
constexpr ULONG inPlace =
    FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT;

// names lists the entries of the directory open as `dir`, without "." and "..".
std::vector<std::wstring> names(HANDLE dir) {
  std::vector<std::wstring> found;
  std::vector<LONGLONG> buf(8192);  // 64 KiB, aligned as the records need
  auto size = static_cast<DWORD>(buf.size() * sizeof(LONGLONG));
  FILE_INFO_BY_HANDLE_CLASS next = FileIdBothDirectoryRestartInfo;
  while (GetFileInformationByHandleEx(dir, next, buf.data(), size)) {
    next = FileIdBothDirectoryInfo;
    const auto* bytes = reinterpret_cast<const char*>(buf.data());
    for (DWORD at = 0;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + at);
      std::wstring name(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") found.push_back(std::move(name));
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
  }
  return found;
}

// dispose has the open `h` deleted when it is closed, read-only or not.
void dispose(HANDLE h, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
  }
  FILE_DISPOSITION_INFO disposition{TRUE};
  SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
}

void removeIn(HANDLE dir, const std::wstring& dirFinal, const std::wstring& name);

// removeContent removes everything in the directory open as `dir`, which lies at `dirFinal`.
void removeContent(HANDLE dir, const std::wstring& dirFinal) {
  for (const std::wstring& name : names(dir)) removeIn(dir, dirFinal, name);
}

// removeIn removes `name` from the directory open as `dir`, which lies at `dirFinal`: a
// directory with its content, a link as the link. What Windows opens elsewhere all the same is
// not the directory's to remove and stays, the directory with it.
void removeIn(HANDLE dir, const std::wstring& dirFinal, const std::wstring& name) {
  auto entry = openAt(dir, name, removalAccess, anySharing, FILE_OPEN, inPlace);
  if (!entry || !liesAt(entry->get(), dirFinal, name)) return;
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(entry->get(), FileAttributeTagInfo, &info, sizeof info)) return;
  bool link = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !link) {
    removeContent(entry->get(), dirFinal + L"\\" + name);
  }
  dispose(entry->get(), info.FileAttributes);
}

}  // namespace

void removeTree(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 3 && (trimmed.back() == '\\' || trimmed.back() == '/')) {
    trimmed.pop_back();
  }
  std::wstring name;
  auto dir = openParent(trimmed, name);
  if (!dir || name.empty()) return;
  if (auto at = finalPath(dir->get())) removeIn(dir->get(), *at, name);
}

}  // namespace platform
