#include "agent/cmd/tarnel-setup/layout.h"

#include <algorithm>
#include <utility>

#include "agent/base/utf8.h"

namespace setup {

namespace {

using buffer = std::vector<uint8_t>;

void putLittleEndian(buffer& b, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put32(buffer& b, uint32_t v) {
  putLittleEndian(b, v, 4);
}
void put64(buffer& b, uint64_t v) {
  putLittleEndian(b, v, 8);
}

uint64_t address(const buffer& b) {
  return reinterpret_cast<uintptr_t>(b.data());
}

// keepText makes the zero-terminated UTF-16 copy of `s` in a new `keep` entry and returns its
// address; an empty text gets no copy and the address 0.
uint64_t keepText(std::deque<buffer>& keep, std::string_view s) {
  if (s.empty()) return 0;
  std::u16string text = windowsText(s);
  buffer& b = keep.emplace_back();
  b.reserve(2 * (text.size() + 1));
  for (char16_t c : text) putLittleEndian(b, c, 2);
  putLittleEndian(b, 0, 2);
  return address(b);
}

// keepRestartButtons makes the button array of the restart page in `keep` and returns its
// address.
uint64_t keepRestartButtons(std::deque<buffer>& keep) {
  const std::pair<int32_t, std::string_view> buttons[] = {{idRestart, "Restart now"},
                                                          {idLater, "Later"}};
  buffer array;
  for (const auto& [id, text] : buttons) {
    uint64_t textAddress = keepText(keep, text);
    put32(array, static_cast<uint32_t>(id));
    put64(array, textAddress);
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
    buttonCount = static_cast<uint32_t>(keep.back().size() / buttonSize);
  }
  buffer cfg;
  cfg.reserve(configSize);
  put32(cfg, configSize);
  put64(cfg, 0);  // hwndParent: no owner window
  put64(cfg, inst);
  put32(cfg, flags);
  put32(cfg, common);
  put64(cfg, keepText(keep, "Tarnel Setup"));
  put64(cfg, p.failed ? tdErrorIcon : iconID);
  put64(cfg, keepText(keep, p.instruction));
  put64(cfg, keepText(keep, p.content));
  put32(cfg, buttonCount);
  put64(cfg, buttons);
  put32(cfg, idRestart);  // nDefaultButton: pages without it default to their first button
  put32(cfg, 0);          // cRadioButtons
  put64(cfg, 0);          // pRadioButtons
  put32(cfg, 0);          // nDefaultRadioButton
  put64(cfg, 0);          // pszVerificationText
  put64(cfg, keepText(keep, p.details));
  put64(cfg, keepText(keep, "Hide details"));
  put64(cfg, keepText(keep, "Show details"));
  put64(cfg, 0);  // pszFooterIcon
  put64(cfg, 0);  // pszFooter
  put64(cfg, reinterpret_cast<uintptr_t>(callback));
  put64(cfg, 0);  // lpCallbackData
  put32(cfg, dialogWidth);
  return keep.emplace_back(std::move(cfg));
}

}  // namespace setup
