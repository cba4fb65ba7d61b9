/*
 * Looks up procedures in system libraries at run time and words Windows error codes for the errors
 * it returns. A failed load or lookup yields a typed error that keeps the numeric code beside its
 * text.
 */
#include "agent/platform/internal/windows/procedure.h"

#include <windows.h>

#include <fmt/format.h>

#include "agent/platform/internal/windows/errors.h"
#include "agent/platform/internal/windows/wide.h"
#include "agent/platform/platform.h"

namespace platform::internal {

std::string winapiMessage(uint32_t code) {
  std::string message = formatMessage(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  // Without an English text, language 0 lets Windows choose one; failing that too, the number
  // itself is the message.
  if (message.empty()) message = formatMessage(code, 0);
  while (!message.empty() && (message.back() == '\r' || message.back() == '\n')) {
    message.pop_back();
  }
  if (message.empty()) return fmt::format("winapi error #{}", code);
  return message;
}

base::Result<void*> systemProcedure(std::string_view library, std::string_view procedure) {
  HMODULE module = LoadLibraryExW(wide(library).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    DWORD code = GetLastError();
    return base::typedError(SysError{code}, winapiMessage(code));
  }
  FARPROC found = GetProcAddress(module, std::string(procedure).c_str());
  if (found == nullptr) {
    // Read before FreeLibrary, which may overwrite the last error.
    DWORD code = GetLastError();
    FreeLibrary(module);
    return base::typedError(SysError{code}, fmt::format("Failed to find {} procedure in {}: {}",
                                                        procedure, library, winapiMessage(code)));
  }
  // The module stays loaded, since unloading it could leave this pointer dangling.
  return reinterpret_cast<void*>(found);
}

}  // namespace platform::internal
