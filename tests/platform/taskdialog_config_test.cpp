// The TASKDIALOGCONFIG images of the install window's pages, byte for byte, with every buffer
// they point at kept by the dialog.
#include "agent/platform/internal/taskdialog_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/base/little_endian.h"

namespace {

using platform::DialogButtons;
using platform::DialogIcon;
using platform::DialogPage;
namespace td = platform::internal::tdConfig;

uint64_t read32(std::span<const uint8_t> image, size_t offset) {
  return base::le32(image.data() + offset);
}
uint64_t read64(std::span<const uint8_t> image, size_t offset) {
  return base::le64(image.data() + offset);
}

// readText reads the zero-terminated UTF-16 text that Windows would read at `address`.
std::u16string readText(uint64_t address) {
  const auto* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
  std::u16string text;
  for (;; p += 2) {
    auto unit = static_cast<char16_t>(base::le16(p));
    if (unit == 0) return text;
    text += unit;
  }
}

uint64_t addressOf(const std::vector<uint8_t>& b) {
  return reinterpret_cast<uintptr_t>(b.data());
}

constexpr uintptr_t fakeInstance = 0x140000000;
constexpr uintptr_t fakeCallback = 0x140001230;

const DialogPage installing{.title = "Tarnel Setup",
                            .instruction = "Installing Tarnel",
                            .content = "Getting ready ...",
                            .buttons = DialogButtons::greyedCancel,
                            .marquee = true};
const DialogPage installed{.title = "Tarnel Setup",
                           .instruction = "Tarnel is installed",
                           .content = "Tarnel is starting. Open Tarnel from the Start menu."};
const DialogPage restart{.title = "Tarnel Setup",
                         .instruction = "Tarnel is installed",
                         .content = "Windows must restart once.\n\nTo restart later, ...",
                         .buttons = DialogButtons::restartOrLater};
const DialogPage failed{.title = "Tarnel Setup",
                        .instruction = "The install did not finish",
                        .content = "No disk.\n\nEverything the install did is in C:\\t\\log.",
                        .details = "tarnel: ERROR: no disk",
                        .icon = DialogIcon::error};

struct Configs : testing::Test {
  Configs() {
    c.inst = fakeInstance;
    c.callback = fakeCallback;
  }
  platform::internal::DialogConfigs c;
};

// Fields that every page writes the same way.
void expectCommonFields(std::span<const uint8_t> image) {
  ASSERT_EQ(image.size(), 160u);
  EXPECT_EQ(read32(image, td::cbSize), 160u);
  EXPECT_EQ(read64(image, td::hwndParent), 0u);
  EXPECT_EQ(read64(image, td::hInstance), fakeInstance);
  EXPECT_EQ(readText(read64(image, td::pszWindowTitle)), u"Tarnel Setup");
  EXPECT_EQ(read32(image, td::nDefaultButton), 100u);
  EXPECT_EQ(read32(image, td::cRadioButtons), 0u);
  EXPECT_EQ(read64(image, td::pRadioButtons), 0u);
  EXPECT_EQ(read32(image, td::nDefaultRadioButton), 0u);
  EXPECT_EQ(read64(image, td::pszVerificationText), 0u);
  EXPECT_EQ(readText(read64(image, td::pszExpandedControlText)), u"Hide details");
  EXPECT_EQ(readText(read64(image, td::pszCollapsedControlText)), u"Show details");
  EXPECT_EQ(read64(image, td::pszFooterIcon), 0u);
  EXPECT_EQ(read64(image, td::pszFooter), 0u);
  EXPECT_EQ(read64(image, td::pfCallback), fakeCallback);
  EXPECT_EQ(read64(image, td::lpCallbackData), 0u);
  EXPECT_EQ(read32(image, td::cxWidth), 280u);
  // The same, written out as the bytes of 64-bit Windows' record.
  const uint8_t size[] = {0xA0, 0, 0, 0};
  const uint8_t width[] = {0x18, 0x01, 0, 0};
  EXPECT_EQ(std::memcmp(image.data(), size, 4), 0);
  EXPECT_EQ(std::memcmp(image.data() + 156, width, 4), 0);
}

TEST_F(Configs, LaysOutEachPage) {
  struct Case {
    const char* name;
    DialogPage page;
    uint32_t flags;
    uint32_t common;
    uint64_t icon;
    uint32_t buttons;
    size_t kept;  // entries the page adds to keep
  };
  const Case cases[] = {
      {"installing", installing, 0x0400, 0x0008, 1, 0, 6},
      {"installed", installed, 0, 0x0020, 1, 0, 6},
      {"restart", restart, 0, 0, 1, 2, 9},
      {"failed", failed, 0, 0x0020, 0xFFFE, 0, 7},
      {"failed without details",
       {.title = "Tarnel Setup", .content = "c", .icon = DialogIcon::error},
       0,
       0x0020,
       0xFFFE,
       0,
       5},
      {"marquee and restart",
       {.title = "Tarnel Setup", .buttons = DialogButtons::restartOrLater, .marquee = true},
       0x0400,
       0,
       1,
       2,
       7},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    size_t before = c.keep.size();
    std::span<const uint8_t> image = c.layout(k.page);
    expectCommonFields(image);
    EXPECT_EQ(read32(image, td::dwFlags), k.flags);
    EXPECT_EQ(read32(image, td::dwCommonButtons), k.common);
    EXPECT_EQ(read64(image, td::pszMainIcon), k.icon);
    EXPECT_EQ(read32(image, td::cButtons), k.buttons);
    EXPECT_EQ(read64(image, td::pButtons) != 0, k.buttons != 0);
    for (auto [offset, text] : {std::pair{td::pszMainInstruction, k.page.instruction},
                                std::pair{td::pszContent, k.page.content},
                                std::pair{td::pszExpandedInformation, k.page.details}}) {
      uint64_t address = read64(image, offset);
      if (text.empty()) {
        EXPECT_EQ(address, 0u) << offset;
      } else {
        EXPECT_EQ(readText(address), platform::internal::windowsText(text)) << offset;
      }
    }
    EXPECT_EQ(c.keep.size() - before, k.kept);  // the list only grows
    EXPECT_EQ(c.keep.back().data(), image.data());
  }
}

// keptAddresses are the addresses of the last `n` entries of keep before the configuration.
std::vector<uint64_t> keptAddresses(const platform::internal::DialogConfigs& c, size_t n) {
  std::vector<uint64_t> out;
  for (size_t i = c.keep.size() - 1 - n; i < c.keep.size() - 1; i++) {
    out.push_back(addressOf(c.keep[i]));
  }
  return out;
}

TEST_F(Configs, KeepsEveryBufferInTheOrderItWasMade) {
  auto first = c.layout(installing);
  EXPECT_EQ(keptAddresses(c, 5),
            (std::vector<uint64_t>{
                read64(first, td::pszWindowTitle), read64(first, td::pszMainInstruction),
                read64(first, td::pszContent), read64(first, td::pszExpandedControlText),
                read64(first, td::pszCollapsedControlText)}));

  auto second = c.layout(failed);
  EXPECT_EQ(keptAddresses(c, 6),
            (std::vector<uint64_t>{
                read64(second, td::pszWindowTitle), read64(second, td::pszMainInstruction),
                read64(second, td::pszContent), read64(second, td::pszExpandedInformation),
                read64(second, td::pszExpandedControlText),
                read64(second, td::pszCollapsedControlText)}));

  // The first page's buffers are untouched by the second layout.
  ASSERT_EQ(c.keep.size(), 13u);
  EXPECT_EQ(c.keep[5].data(), first.data());
  EXPECT_EQ(readText(read64(first, td::pszMainInstruction)), u"Installing Tarnel");
}

TEST_F(Configs, LaysOutTheRestartButtons) {
  auto image = c.layout(restart);
  ASSERT_EQ(c.keep.size(), 9u);
  const std::vector<uint8_t>& buttons = c.keep[2];
  ASSERT_EQ(buttons.size(), 24u);
  EXPECT_EQ(read64(image, td::pButtons), addressOf(buttons));
  const uint8_t restartID[] = {0x64, 0, 0, 0};
  const uint8_t laterID[] = {0x65, 0, 0, 0};
  EXPECT_EQ(std::memcmp(buttons.data(), restartID, 4), 0);
  EXPECT_EQ(std::memcmp(buttons.data() + 12, laterID, 4), 0);
  uint64_t restartText = base::le64(buttons.data() + 4);
  uint64_t laterText = base::le64(buttons.data() + 16);
  EXPECT_EQ(readText(restartText), u"Restart now");
  EXPECT_EQ(readText(laterText), u"Later");
  EXPECT_EQ(
      keptAddresses(c, 8),
      (std::vector<uint64_t>{
          restartText, laterText, read64(image, td::pButtons), read64(image, td::pszWindowTitle),
          read64(image, td::pszMainInstruction), read64(image, td::pszContent),
          read64(image, td::pszExpandedControlText), read64(image, td::pszCollapsedControlText)}));
}

TEST_F(Configs, ConvertsTextsForWindows) {
  struct Case {
    std::string in;
    std::u16string want;
  } cases[] = {
      {"élan ✓", u"élan ✓"},
      {"😀", u"\U0001F600"},
      {"a\xff"
       "b",
       u"a\uFFFDb"},
      {"\xed\xa0\x80", std::u16string(1, char16_t(0xD800))},
      // Install output with NUL bytes is shown whole, each NUL replaced, never cut short.
      {std::string("before\0after", 12), u"before\uFFFDafter"},
      {std::string("\0", 1), u"\uFFFD"},
  };
  for (const auto& k : cases) {
    auto image = c.layout({.title = "Tarnel Setup", .content = k.in, .details = k.in});
    EXPECT_EQ(readText(read64(image, td::pszContent)), k.want);
    EXPECT_EQ(readText(read64(image, td::pszExpandedInformation)), k.want);
    // The buffer holds the text and one terminator, nothing more.
    EXPECT_EQ(c.keep[c.keep.size() - 4].size(), 2 * (k.want.size() + 1));
    EXPECT_EQ(platform::internal::windowsText(k.in), k.want);
  }
}

}  // namespace
