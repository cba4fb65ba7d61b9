#include "agent/platform/posix/taskdialog_page.h"

#include <cstring>
#include <string_view>

#include "agent/base/utf8.h"
#include "agent/platform/internal/taskdialog_config.h"
#include "agent/platform/platform.h"

namespace platform::taskdialog {
namespace {

constexpr uintptr_t resourceLimit = 0x10000;  // below: MAKEINTRESOURCE values, not addresses

template <class T>
T field(const uint8_t* bytes, size_t offset) {
  T v;
  std::memcpy(&v, bytes + offset, sizeof v);  // the image is little-endian, as is this machine
  return v;
}

uintptr_t pointer(const uint8_t* bytes, size_t offset) {
  return static_cast<uintptr_t>(field<uint64_t>(bytes, offset));
}

bool isControl(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// visible keeps line feeds and tabs; every other control character, which a terminal would act
// on, becomes U+FFFD. A carriage return before a line feed is dropped, a lone one breaks the line.
std::string visible(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    } else if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') continue;
      c = '\n';
    } else if (c != '\n' && c != '\t' && isControl(c)) {
      c = 0xFFFD;
    }
    base::appendUtf8(out, c);
  }
  return out;
}

// label is a control's text as Windows shows it: "&" marks the next character as the
// accelerator and "&&" shows one "&"; the text stays on one line.
std::string label(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '&') {
      if (i + 1 == text.size()) break;
      c = text[++i];
    }
    out += (c == '\n' || c == '\t') ? ' ' : c;
  }
  return out;
}

std::string programName() {
  auto path = ownPath();
  if (!path) return "";
  return path->substr(path->rfind('/') + 1);
}

Icon iconOf(uintptr_t value) {
  switch (value) {
    case 0:
      return Icon::none;
    case tdWarningIcon:
      return Icon::warning;
    case tdErrorIcon:
      return Icon::error;
    case tdInformationIcon:
      return Icon::information;
    case tdShieldIcon:
      return Icon::shield;
    case 1:
      return Icon::program;  // the program's only icon group
    default:
      return Icon::none;  // a resource the program does not have
  }
}

// addCommonButtons appends the common buttons of `mask` in the order Windows shows them.
void addCommonButtons(uint32_t mask, std::vector<Button>& out) {
  struct Common {
    uint32_t bit;
    int32_t id;
    const char* text;
  };
  static constexpr Common all[] = {{tdcbfOkButton, idOk, "OK"},
                                   {tdcbfYesButton, idYes, "Yes"},
                                   {tdcbfNoButton, idNo, "No"},
                                   {tdcbfRetryButton, idRetry, "Retry"},
                                   {tdcbfCancelButton, idCancel, "Cancel"},
                                   {tdcbfCloseButton, idClose, "Close"}};
  for (const Common& c : all) {
    if (mask & c.bit) out.push_back({c.id, c.text});
  }
}

void addCustomButtons(const uint8_t* array, uint32_t count, std::vector<Button>& out) {
  using namespace internal::tdButton;
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t* record = array + i * size;
    out.push_back(
        {field<int32_t>(record, nButtonID), label(readText(pointer(record, pszButtonText)))});
  }
}

}  // namespace

std::string readText(uintptr_t address) {
  if (address < resourceLimit) return "";
  const auto* p = reinterpret_cast<const char16_t*>(address);
  std::u16string text;
  for (; *p != 0; p++) text += *p;
  return visible(text);
}

std::optional<Page> readPage(const uint8_t* config) {
  using namespace internal::tdConfig;
  if (config == nullptr || field<uint32_t>(config, cbSize) != size) return std::nullopt;
  uint32_t count = field<uint32_t>(config, cButtons);
  uintptr_t array = pointer(config, pButtons);
  if (count > 0 && array == 0) return std::nullopt;

  Page p;
  p.flags = field<uint32_t>(config, dwFlags);
  uintptr_t title = pointer(config, pszWindowTitle);
  p.title = title == 0 ? programName() : readText(title);
  p.icon = iconOf(pointer(config, pszMainIcon));
  p.instruction = readText(pointer(config, pszMainInstruction));
  p.content = readText(pointer(config, pszContent));
  addCustomButtons(reinterpret_cast<const uint8_t*>(array), count, p.buttons);
  addCommonButtons(field<uint32_t>(config, dwCommonButtons), p.buttons);
  if (p.buttons.empty()) p.buttons.push_back({idOk, "OK"});
  int32_t wanted = field<int32_t>(config, nDefaultButton);
  for (size_t i = 0; i < p.buttons.size(); i++) {
    if (p.buttons[i].id == wanted) {
      p.defaultIndex = i;
      break;
    }
  }
  p.expanded = readText(pointer(config, pszExpandedInformation));
  // Either control text stands for both when the other is missing; Windows has its own pair.
  p.expandedControl = label(readText(pointer(config, pszExpandedControlText)));
  p.collapsedControl = label(readText(pointer(config, pszCollapsedControlText)));
  if (p.expandedControl.empty()) p.expandedControl = p.collapsedControl;
  if (p.collapsedControl.empty()) p.collapsedControl = p.expandedControl;
  if (p.expandedControl.empty()) {
    p.expandedControl = "Hide details";
    p.collapsedControl = "See details";
  }
  p.footer = readText(pointer(config, pszFooter));
  p.callback = reinterpret_cast<TaskDialogCallback>(pointer(config, pfCallback));
  p.refData = static_cast<intptr_t>(pointer(config, lpCallbackData));
  p.width = field<uint32_t>(config, cxWidth);
  return p;
}

}  // namespace platform::taskdialog
