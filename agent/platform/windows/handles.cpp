// What an open handle tells of itself.
#include "agent/platform/windows/handles.h"

#include <winternl.h>

#include "agent/platform/windows/wide.h"

extern "C" NTSTATUS NTAPI NtAreMappedFilesTheSame(PVOID image, PVOID file);

namespace platform {

bool isImageOf(const File& f, const void* image) {
  Handle mapping(CreateFileMappingW(f.native(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping) return false;
  void* view = MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 1);
  if (view == nullptr) return false;
  bool same = NtAreMappedFilesTheSame(const_cast<void*>(image), view) == 0;
  UnmapViewOfFile(view);
  return same;
}

}  // namespace platform
