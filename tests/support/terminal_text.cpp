#include "support/terminal_text.h"

namespace testsupport {

std::string visibleText(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    if (raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
      size_t j = i + 2;
      while (j < raw.size() && !(raw[j] >= 0x40 && raw[j] <= 0x7E)) j++;
      if (j < raw.size() && raw[j] == 'H') out += '\n';
      i = j + 1;
      continue;
    }
    out += raw[i++];
  }
  return out;
}

std::string lastFrame(std::string_view raw) {
  size_t at = raw.rfind("\x1b[2J");
  return visibleText(at == std::string_view::npos ? raw : raw.substr(at));
}

}  // namespace testsupport
