// Directories on Windows that are worked through their handles: the private directory, held
// open from its creation to its removal, and removal that opens each entry inside its
// directory's handle, so that a link is removed as a link and never followed.
#include "agent/platform/internal/windows/directory.h"

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <random>
#include <vector>

#include "agent/platform/internal/windows/errors.h"
#include "agent/platform/internal/windows/handles.h"
#include "agent/platform/internal/windows/wide.h"
#include "agent/platform/platform.h"

namespace platform {

using internal::checkPrivate;
using internal::finalPath;
using internal::Handle;
using internal::keepsSecurity;
using internal::lastError;
using internal::liesAt;
using internal::narrow;
using internal::openAt;
using internal::openDirectory;
using internal::openParent;
using internal::privateDirSecurity;
using internal::sysError;
using internal::wide;

namespace {

// A removal opens each entry to list it, to read and clear its attributes and to delete it.
constexpr ACCESS_MASK removalAccess =
    DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
// The private directory is held for its removal and to read its security back. Other programs
// may share it for reading and writing, never for deleting: that includes renaming.
constexpr ACCESS_MASK heldAccess = removalAccess | FILE_TRAVERSE | READ_CONTROL;
constexpr ULONG heldSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr ULONG anySharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Opened in place: a link is the link itself, not what it names.
constexpr ULONG inPlace =
    FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT;

using LocalMemory = std::unique_ptr<void, decltype(&LocalFree)>;

bool isSid(PSID sid, WELL_KNOWN_SID_TYPE type) {
  return sid != nullptr && IsValidSid(sid) && IsWellKnownSid(sid, type);
}

// isPrivate reports whether `sd` is owned by Administrators and has a protected DACL whose
// every entry grants SYSTEM or Administrators, as privateDirSecurity asks.
bool isPrivate(PSECURITY_DESCRIPTOR sd) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) ||
      !isSid(owner, WinBuiltinAdministratorsSid)) {
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(sd, &control, &revision) || !(control & SE_DACL_PROTECTED)) {
    return false;
  }
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl) {
    return false;  // no DACL lets everyone in
  }
  for (DWORD i = 0; i < dacl->AceCount; i++) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return false;
    if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (!isSid(sid, WinLocalSystemSid) && !isSid(sid, WinBuiltinAdministratorsSid)) return false;
  }
  return true;
}

// checkSecurity reads back the security of the directory open as `h` and judges it.
base::Status checkSecurity(HANDLE h, const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD got =
      GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      nullptr, nullptr, nullptr, nullptr, &sd);
  if (got != ERROR_SUCCESS) return sysError("read the security of", path, got);
  LocalMemory owned(sd, LocalFree);
  DWORD flags = 0;
  if (!GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) {
    return lastError("read the volume of", path);
  }
  return checkPrivate(sd, flags, path);
}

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

// dosPath is a final path as programs are given paths: without "\\?\" ("C:\dir",
// "\\server\share\dir").
std::wstring dosPath(const std::wstring& final) {
  const std::wstring unc = L"\\\\?\\UNC\\", local = L"\\\\?\\";
  if (final.starts_with(unc)) return L"\\\\" + final.substr(unc.size());
  if (final.starts_with(local)) return final.substr(local.size());
  return final;
}

// held makes the directory `made`, just created and open as `h`, a PrivateDir, once its
// security has been checked where the system keeps it. On failure it is removed again.
base::Result<PrivateDir> held(Handle h, const std::string& made) {
  auto at = finalPath(h.get());
  if (!at) {
    base::Error err = lastError("mkdir", made);
    dispose(h.get(), 0);
    return err;
  }
  HANDLE raw = h.get();
  PrivateDir dir(h.release(), narrow(dosPath(*at)));
  if (keepsSecurity()) {
    if (auto st = checkSecurity(raw, made); !st) return st.error();
  }
  return dir;
}

}  // namespace

base::Status internal::checkPrivate(PSECURITY_DESCRIPTOR sd, DWORD volumeFlags,
                                    const std::string& path) {
  if ((volumeFlags & FILE_PERSISTENT_ACLS) == 0) {
    return base::errorf(
        "{} is on a volume that keeps no access control (such as FAT or exFAT), where other "
        "programs could change what the setup runs. Set TEMP and TMP to a folder on an NTFS "
        "drive, then run Tarnel Setup again",
        path);
  }
  if (!isPrivate(sd)) {
    return base::errorf(
        "{} did not keep the security it was made with, so other programs could change what the "
        "setup runs there",
        path);
  }
  return {};
}

bool internal::keepsSecurity() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
}

PrivateDir::PrivateDir(PrivateDir&& other) noexcept
    : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = noFile;
}

PrivateDir::~PrivateDir() {
  if (handle_ == noFile) return;
  if (auto at = finalPath(handle_)) removeContent(handle_, *at);
  dispose(handle_, 0);
  CloseHandle(handle_);
}

base::Result<PrivateDir> makePrivateDir(const std::string& parent, std::string_view prefix) {
  auto dir = openDirectory(wide(parent));
  if (!dir) return dir.error();
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(privateDirSecurity, SDDL_REVISION_1,
                                                            &sd, nullptr)) {
    return lastError("mkdir", parent);
  }
  LocalMemory security(sd, LocalFree);
  std::random_device random;
  for (int attempt = 0; attempt < 10000; attempt++) {
    std::string name = fmt::format("{}{}", prefix, random());
    // Made and opened in one step: there is no moment when another directory could take its
    // name before it is held.
    auto made = openAt(dir->get(), wide(name), heldAccess, heldSharing, FILE_CREATE,
                       FILE_DIRECTORY_FILE | inPlace, sd);
    if (made) return held(std::move(*made), joinPath(parent, name));
    const auto* cause = base::as<SysError>(made.error());
    if (cause == nullptr || cause->code != ERROR_ALREADY_EXISTS) {
      return sysError("mkdir", joinPath(parent, name), cause ? cause->code : 0);
    }
  }
  return sysError("mkdir", joinPath(parent, prefix), ERROR_ALREADY_EXISTS);
}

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
