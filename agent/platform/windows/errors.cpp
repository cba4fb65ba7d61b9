// What Windows' error codes mean, for the portable error values.
#include "agent/platform/internal/errors.h"

#include <windows.h>

#include "agent/base/ascii.h"
#include "agent/platform/internal/windows/errors.h"
#include "agent/platform/internal/windows/wide.h"

namespace platform::internal {

std::string formatMessage(uint32_t code, uint32_t language) {
  wchar_t* text = nullptr;
  // The system allocates the text and stores its address through the cast pointer, so LocalFree
  // must release it. IGNORE_INSERTS leaves placeholders such as %1 as they are, since no arguments
  // are passed.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, language, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = n > 0 ? narrow(std::wstring_view(text, n)) : "";
  LocalFree(text);
  return message;
}

std::string systemMessage(uint32_t code) {
  std::string message = formatMessage(code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT));
  // "Access is denied.\r\n" reads "access is denied" inside a longer message.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == '.' || message.back() == ' ')) {
    message.pop_back();
  }
  // A code without a system text ends up here, which also keeps message[0] below from touching an
  // empty string.
  if (message.empty()) return fmt::format("error {}", code);
  message[0] = base::asciiLower(message[0]);
  return message;
}

// Windows reports a missing directory on the way separately from a missing last name; both count.
bool meansNotExist(uint32_t code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

}  // namespace platform::internal
