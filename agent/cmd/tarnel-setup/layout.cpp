#include "agent/cmd/tarnel-setup/layout.h"

#include <algorithm>
#include <utility>

#include "agent/base/utf8.h"

namespace setup {

namespace {

using Buffer = std::vector<uint8_t>;

void putLittleEndian(Buffer& b, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// put32 and put64 write a field at its offset in a record that is already as long as it gets.
void putAt(Buffer& b, size_t offset, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) b[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put32(Buffer& b, size_t offset, uint32_t v) {
  putAt(b, offset, v, 4);
}
void put64(Buffer& b, size_t offset, uint64_t v) {
  putAt(b, offset, v, 8);
}

uint64_t address(const Buffer& b) {
  return reinterpret_cast<uintptr_t>(b.data());
}

// keepText makes the zero-terminated UTF-16 copy of `s` in a new `keep` entry and returns its
// address; an empty text gets no copy and the address 0.
uint64_t keepText(std::deque<Buffer>& keep, std::string_view s) {
  if (s.empty()) return 0;
  std::u16string text = windowsText(s);
  Buffer& b = keep.emplace_back();
  b.reserve(2 * (text.size() + 1));
  for (char16_t c : text) putLittleEndian(b, c, 2);
  putLittleEndian(b, 0, 2);
  return address(b);
}

// keepRestartButtons makes the button array of the restart page in `keep` and returns its
// address.
uint64_t keepRestartButtons(std::deque<Buffer>& keep) {
  const std::pair<int32_t, std::string_view> buttons[] = {{idRestart, "Restart now"},
                                                          {idLater, "Later"}};
  Buffer array(std::size(buttons) * platform::tdButton::size);
  size_t at = 0;
  for (const auto& [id, text] : buttons) {
    put32(array, at + platform::tdButton::nButtonID, static_cast<uint32_t>(id));
    put64(array, at + platform::tdButton::pszButtonText, keepText(keep, text));
    at += platform::tdButton::size;
  }
  return address(keep.emplace_back(std::move(array)));
}

}  // namespace

std::u16string windowsText(std::string_view s) {
  std::u16string text = base::toUtf16(s);
  std::replace(text.begin(), text.end(), u'\0', u'\uFFFD');
  return text;
}

std::span<const uint8_t> dialog::layout(const page& p) {
  using namespace platform;
  uint32_t flags = 0;
  uint32_t common = tdcbfCloseButton;
  uint64_t buttons = 0;
  uint32_t buttonCount = 0;
  if (p.running) {
    flags = tdfShowMarqueeProgressBar;
    common = tdcbfCancelButton;
  } else if (p.restart) {
    common = 0;
    buttons = keepRestartButtons(keep);
    buttonCount = static_cast<uint32_t>(keep.back().size() / tdButton::size);
  }
  // Every field not written here is 0: no owner window, radio buttons, verification text,
  // footer, footer icon or callback data (the callback finds the dialog through theDialog).
  Buffer cfg(tdConfig::size);
  put32(cfg, tdConfig::cbSize, tdConfig::size);
  put64(cfg, tdConfig::hInstance, inst);
  put32(cfg, tdConfig::dwFlags, flags);
  put32(cfg, tdConfig::dwCommonButtons, common);
  put64(cfg, tdConfig::pszWindowTitle, keepText(keep, "Tarnel Setup"));
  put64(cfg, tdConfig::pszMainIcon, p.failed ? tdErrorIcon : iconID);
  put64(cfg, tdConfig::pszMainInstruction, keepText(keep, p.instruction));
  put64(cfg, tdConfig::pszContent, keepText(keep, p.content));
  put32(cfg, tdConfig::cButtons, buttonCount);
  put64(cfg, tdConfig::pButtons, buttons);
  // Pages without the restart button default to their first button.
  put32(cfg, tdConfig::nDefaultButton, idRestart);
  put64(cfg, tdConfig::pszExpandedInformation, keepText(keep, p.details));
  put64(cfg, tdConfig::pszExpandedControlText, keepText(keep, "Hide details"));
  put64(cfg, tdConfig::pszCollapsedControlText, keepText(keep, "Show details"));
  put64(cfg, tdConfig::pfCallback, reinterpret_cast<uintptr_t>(callback));
  put32(cfg, tdConfig::cxWidth, dialogWidth);
  return keep.emplace_back(std::move(cfg));
}

}  // namespace setup
