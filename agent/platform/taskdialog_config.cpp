#include "agent/platform/internal/taskdialog_config.h"

#include <algorithm>
#include <utility>

#include "agent/base/little_endian.h"
#include "agent/base/utf8.h"

namespace platform::internal {

namespace {

using Buffer = std::vector<uint8_t>;

// put32 and put64 write a field at its offset in a record that is already as long as it gets.
void put32(Buffer& b, size_t offset, uint32_t v) {
  base::storeLittleEndian(b.data() + offset, v, 4);
}
void put64(Buffer& b, size_t offset, uint64_t v) {
  base::storeLittleEndian(b.data() + offset, v, 8);
}

uint64_t address(const Buffer& b) {
  return reinterpret_cast<uintptr_t>(b.data());
}

// keepText makes the zero-terminated UTF-16 copy of `s` in a new `keep` entry and returns its
// address; an empty text gets no copy and the address 0.
uint64_t keepText(std::deque<Buffer>& keep, std::string_view s) {
  if (s.empty()) return 0;
  std::u16string text = windowsText(s);
  Buffer& b = keep.emplace_back(2 * (text.size() + 1));
  for (size_t i = 0; i < text.size(); i++) base::storeLittleEndian(b.data() + 2 * i, text[i], 2);
  return address(b);
}

// keepRestartButtons makes the button array of the restart page in `keep` and returns its
// address.
uint64_t keepRestartButtons(std::deque<Buffer>& keep) {
  const std::pair<int32_t, std::string_view> buttons[] = {{idRestart, restartNowText},
                                                          {idLater, laterText}};
  Buffer array(std::size(buttons) * tdButton::size);
  size_t at = 0;
  for (const auto& [id, text] : buttons) {
    put32(array, at + tdButton::nButtonID, static_cast<uint32_t>(id));
    put64(array, at + tdButton::pszButtonText, keepText(keep, text));
    at += tdButton::size;
  }
  return address(keep.emplace_back(std::move(array)));
}

// CommonButtons are the fields of a configuration that its DialogButtons decide.
struct CommonButtons {
  uint32_t common = 0;  // dwCommonButtons
  uint64_t array = 0;   // pButtons
  uint32_t count = 0;   // cButtons
};

CommonButtons commonButtons(DialogButtons buttons, std::deque<Buffer>& keep) {
  switch (buttons) {
    case DialogButtons::greyedCancel:
      return {tdcbfCancelButton};
    case DialogButtons::close:
      return {tdcbfCloseButton};
    case DialogButtons::restartOrLater: {
      uint64_t array = keepRestartButtons(keep);
      return {0, array, static_cast<uint32_t>(keep.back().size() / tdButton::size)};
    }
  }
  return {};
}

uint64_t iconOf(DialogIcon icon) {
  switch (icon) {
    case DialogIcon::program:
      return iconID;
    case DialogIcon::error:
      return tdErrorIcon;
  }
  return iconID;
}

}  // namespace

std::u16string windowsText(std::string_view s) {
  std::u16string text = base::toUtf16(s);
  std::replace(text.begin(), text.end(), u'\0', u'\uFFFD');
  return text;
}

std::span<const uint8_t> DialogConfigs::layout(const DialogPage& page) {
  CommonButtons buttons = commonButtons(page.buttons, keep);
  // Every field not written here is 0: no owner window, radio buttons, verification text,
  // footer, footer icon or callback data (the callback knows its one dialog).
  Buffer cfg(tdConfig::size);
  put32(cfg, tdConfig::cbSize, tdConfig::size);
  put64(cfg, tdConfig::hInstance, inst);
  put32(cfg, tdConfig::dwFlags, page.marquee ? tdfShowMarqueeProgressBar : 0);
  put32(cfg, tdConfig::dwCommonButtons, buttons.common);
  put64(cfg, tdConfig::pszWindowTitle, keepText(keep, page.title));
  put64(cfg, tdConfig::pszMainIcon, iconOf(page.icon));
  put64(cfg, tdConfig::pszMainInstruction, keepText(keep, page.instruction));
  put64(cfg, tdConfig::pszContent, keepText(keep, page.content));
  put32(cfg, tdConfig::cButtons, buttons.count);
  put64(cfg, tdConfig::pButtons, buttons.array);
  // Pages without the restart button default to their first button.
  put32(cfg, tdConfig::nDefaultButton, idRestart);
  put64(cfg, tdConfig::pszExpandedInformation, keepText(keep, page.details));
  put64(cfg, tdConfig::pszExpandedControlText, keepText(keep, hideDetailsText));
  put64(cfg, tdConfig::pszCollapsedControlText, keepText(keep, showDetailsText));
  put64(cfg, tdConfig::pfCallback, callback);
  put32(cfg, tdConfig::cxWidth, dialogWidth);
  return keep.emplace_back(std::move(cfg));
}

}  // namespace platform::internal
