/*
 * Checks the byte image of the TASKDIALOGCONFIG that setup::dialog builds for each page. A test
 * lays out a page, decode turns the image into numbers, and readText follows the addresses among
 * them to the texts. Those texts live in buffers that the dialog holds in keep, so the dialog has
 * to outlive every address read from an image. The tests therefore also fix the number and order
 * of the entries in keep.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/cmd/tarnel-setup/layout.h"

namespace {

using setup::page;

// Starts at the highest byte and shifts down to the lowest: 18 01 00 00 gives 0x118, which is 280.
// It holds at most eight bytes.
uint64_t readLittleEndian(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

// readText reads the zero-terminated UTF-16 text that Windows would read at `address`.
std::u16string readText(uint64_t address) {
  // There is no limit but the zero unit, so the address must be that of a live, terminated text. A
  // field that may be 0 is compared with 0 and not read. Going byte by byte lets the text start at
  // any alignment.
  const auto* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
  std::u16string text;
  for (;; p += 2) {
    auto unit = static_cast<char16_t>(readLittleEndian(p, 2));
    if (unit == 0) return text;
    text += unit;
  }
}

// config is a TASKDIALOGCONFIG image decoded field by field.
struct config {
  // Each field is 64 bits wide here, whatever its width in the image, so the struct can be filled
  // from a plain array. The order has to match the widths in decode.
  uint64_t cbSize, hwndParent, hInstance, dwFlags, dwCommonButtons, pszWindowTitle, pszMainIcon,
      pszMainInstruction, pszContent, cButtons, pButtons, nDefaultButton, cRadioButtons,
      pRadioButtons, nDefaultRadioButton, pszVerificationText, pszExpandedInformation,
      pszExpandedControlText, pszCollapsedControlText, pszFooterIcon, pszFooter, pfCallback,
      lpCallbackData, cxWidth;
};

// The image has no padding: hwndParent starts at offset 4, straight after cbSize. Eight fields of
// 4 bytes and sixteen of 8 make 160.
config decode(std::span<const uint8_t> image) {
  // Widths in field order: 4 for 32-bit fields, 8 for pointers and handles.
  constexpr int widths[] = {4, 8, 8, 4, 4, 8, 8, 8, 8, 4, 8, 4, 4, 8, 4, 8, 8, 8, 8, 8, 8, 8, 8, 4};
  static_assert(sizeof(config) == std::size(widths) * sizeof(uint64_t));
  uint64_t fields[std::size(widths)];
  size_t at = 0;
  for (size_t i = 0; i < std::size(widths); i++) {
    fields[i] = readLittleEndian(image.data() + at, widths[i]);
    at += widths[i];
  }
  EXPECT_EQ(at, image.size());
  config c;
  // Both sides are 24 numbers of 64 bits, as the static_assert confirms by size, so the copy
  // assigns them to the fields in order.
  std::memcpy(&c, fields, sizeof c);
  return c;
}

// This is the address of the bytes and not of the vector object, since the bytes are what an image
// points to.
uint64_t addressOf(const std::vector<uint8_t>& b) {
  return reinterpret_cast<uintptr_t>(b.data());
}

intptr_t fakeCallback(uintptr_t, uint32_t, uintptr_t, intptr_t, intptr_t) {
  return 0;
}

// Needs more than 32 bits, so a handle cut to 32 bits would come out as 0x40000000 and be noticed.
constexpr uintptr_t fakeInstance = 0x140000000;

// googletest makes a new fixture for each test, so keep starts empty and the tests can compare its
// absolute size.
struct Dialog : testing::Test {
  Dialog() {
    d.inst = fakeInstance;
    d.callback = fakeCallback;
  }
  setup::dialog d;
};

// Fields that every page writes the same way.
void expectCommonFields(const config& c) {
  EXPECT_EQ(c.cbSize, 160u);
  EXPECT_EQ(c.hwndParent, 0u);
  EXPECT_EQ(c.hInstance, fakeInstance);
  EXPECT_EQ(readText(c.pszWindowTitle), u"Tarnel Setup");
  // 100 is the id of the "Restart now" button, 0x64 on the restart page; the field is the same on
  // pages that have no such button.
  EXPECT_EQ(c.nDefaultButton, 100u);
  EXPECT_EQ(c.cRadioButtons, 0u);
  EXPECT_EQ(c.pRadioButtons, 0u);
  EXPECT_EQ(c.nDefaultRadioButton, 0u);
  EXPECT_EQ(c.pszVerificationText, 0u);
  EXPECT_EQ(readText(c.pszExpandedControlText), u"Hide details");
  EXPECT_EQ(readText(c.pszCollapsedControlText), u"Show details");
  EXPECT_EQ(c.pszFooterIcon, 0u);
  EXPECT_EQ(c.pszFooter, 0u);
  EXPECT_EQ(c.pfCallback, reinterpret_cast<uintptr_t>(&fakeCallback));
  EXPECT_EQ(c.lpCallbackData, 0u);
  EXPECT_EQ(c.cxWidth, 280u);
}

// expectKept checks that `want` addresses are, in order, the last entries of `keep` before the
// configuration itself, and that the configuration is the last entry.
void expectKept(const setup::dialog& d, std::span<const uint8_t> image,
                const std::vector<uint64_t>& want) {
  // Also protects the subtraction below, which would wrap round if keep were shorter.
  ASSERT_GE(d.keep.size(), want.size() + 1);
  // The returned image is a view of the buffer in keep, not a copy of it.
  EXPECT_EQ(d.keep.back().data(), image.data());
  // For the failure page below, keep has 13 entries and six are wanted, so first is 13 - 1 - 6 = 6
  // and the configuration is entry 12.
  size_t first = d.keep.size() - 1 - want.size();
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(addressOf(d.keep[first + i]), want[i]) << "keep entry " << first + i;
  }
}

TEST_F(Dialog, LaysOutTheInstallingPage) {
  auto image = d.layout(setup::installing);
  ASSERT_EQ(image.size(), 160u);
  config c = decode(image);
  expectCommonFields(c);
  EXPECT_EQ(c.dwFlags, 0x0400u);
  EXPECT_EQ(c.dwCommonButtons, 0x0008u);
  // The icon field holds a small number here and not the address of a text, so it must not go to
  // readText.
  EXPECT_EQ(c.pszMainIcon, 1u);
  EXPECT_EQ(readText(c.pszMainInstruction), u"Installing Tarnel");
  EXPECT_EQ(readText(c.pszContent), u"Getting ready ...");
  EXPECT_EQ(c.cButtons, 0u);
  EXPECT_EQ(c.pButtons, 0u);
  EXPECT_EQ(c.pszExpandedInformation, 0u);
  // Five texts and the configuration; the empty expanded information adds nothing.
  EXPECT_EQ(d.keep.size(), 6u);
  expectKept(d, image,
             {c.pszWindowTitle, c.pszMainInstruction, c.pszContent, c.pszExpandedControlText,
              c.pszCollapsedControlText});
}

TEST_F(Dialog, LaysOutTheSuccessAndFailurePages) {
  // The page is a temporary that is gone after this line, while its texts are read further down.
  // That works only because layout puts them in buffers of its own.
  auto success = d.layout(setup::ending(0, {}, "C:\\t\\tarnel-setup.log"));
  config c = decode(success);
  expectCommonFields(c);
  EXPECT_EQ(c.dwFlags, 0u);
  EXPECT_EQ(c.dwCommonButtons, 0x0020u);
  EXPECT_EQ(c.pszMainIcon, 1u);
  EXPECT_EQ(readText(c.pszMainInstruction), u"Tarnel is installed");
  EXPECT_EQ(readText(c.pszContent), u"Tarnel is starting. Open Tarnel from the Start menu.");
  EXPECT_EQ(c.cButtons, 0u);
  EXPECT_EQ(c.pButtons, 0u);
  EXPECT_EQ(c.pszExpandedInformation, 0u);
  EXPECT_EQ(d.keep.size(), 6u);

  std::vector<std::string> tail = {"tarnel: ERROR: no disk"};
  auto failure = d.layout(setup::ending(1, tail, "C:\\t\\tarnel-setup.log"));
  c = decode(failure);
  expectCommonFields(c);
  EXPECT_EQ(c.dwFlags, 0u);
  EXPECT_EQ(c.dwCommonButtons, 0x0020u);
  EXPECT_EQ(c.pszMainIcon, 0xFFFEu);
  EXPECT_EQ(readText(c.pszMainInstruction), u"The install did not finish");
  // The sentence is made from the last output line: "tarnel: ERROR: " is cut, the first letter
  // raised and a full stop added. The expanded information keeps the line as it was.
  EXPECT_TRUE(readText(c.pszContent).starts_with(u"No disk.\n\nEverything the install did is in "));
  EXPECT_EQ(readText(c.pszExpandedInformation), u"tarnel: ERROR: no disk");
  EXPECT_EQ(c.cButtons, 0u);
  EXPECT_EQ(c.pButtons, 0u);
  // The failure page adds seven entries, one more than the success page, for the expanded
  // information.
  EXPECT_EQ(d.keep.size(), 6u + 7u);  // the list only grows
  expectKept(d, failure,
             {c.pszWindowTitle, c.pszMainInstruction, c.pszContent, c.pszExpandedInformation,
              c.pszExpandedControlText, c.pszCollapsedControlText});

  // The first page's buffers are untouched by the second layout.
  EXPECT_EQ(d.keep[5].data(), success.data());
  EXPECT_EQ(readText(decode(success).pszMainInstruction), u"Tarnel is installed");

  // With no output lines there is no expanded information, so the page adds six entries again. The
  // difference is taken because keep already holds the two earlier pages.
  size_t before = d.keep.size();
  c = decode(d.layout(setup::ending(1, {}, "log")));
  EXPECT_EQ(c.pszExpandedInformation, 0u);
  EXPECT_EQ(d.keep.size() - before, 6u);
}

TEST_F(Dialog, LaysOutTheRestartPage) {
  auto image = d.layout(setup::ending(3010, {}, "log"));
  config c = decode(image);
  expectCommonFields(c);
  EXPECT_EQ(c.dwFlags, 0u);
  EXPECT_EQ(c.dwCommonButtons, 0u);
  EXPECT_EQ(c.pszMainIcon, 1u);
  EXPECT_EQ(readText(c.pszMainInstruction), u"Tarnel is installed");
  EXPECT_TRUE(readText(c.pszContent)
                  .ends_with(u"opens in your browser.\n\nTo restart later, "
                             u"choose Restart, not Shut down."));
  EXPECT_EQ(c.pszExpandedInformation, 0u);
  EXPECT_EQ(c.cButtons, 2u);
  // Three entries for the buttons, five texts and the configuration. The test stops here if the
  // count is off, as the next step indexes into keep.
  ASSERT_EQ(d.keep.size(), 9u);

  const std::vector<uint8_t>& buttons = d.keep[2];
  // Two entries of 12 bytes, each a 4-byte id followed directly by the 8-byte address of its
  // label. The second therefore starts at 12 and its address at 16.
  ASSERT_EQ(buttons.size(), 24u);
  EXPECT_EQ(c.pButtons, addressOf(buttons));
  const uint8_t restartID[] = {0x64, 0, 0, 0};
  const uint8_t laterID[] = {0x65, 0, 0, 0};
  EXPECT_EQ(std::memcmp(buttons.data(), restartID, 4), 0);
  EXPECT_EQ(std::memcmp(buttons.data() + 12, laterID, 4), 0);
  uint64_t restartText = readLittleEndian(buttons.data() + 4, 8);
  uint64_t laterText = readLittleEndian(buttons.data() + 16, 8);
  EXPECT_EQ(readText(restartText), u"Restart now");
  EXPECT_EQ(readText(laterText), u"Later");
  expectKept(d, image,
             {restartText, laterText, c.pButtons, c.pszWindowTitle, c.pszMainInstruction,
              c.pszContent, c.pszExpandedControlText, c.pszCollapsedControlText});
}

TEST_F(Dialog, RunningTakesPrecedenceOverRestart) {
  // With all three flags set, the flags and buttons are those of the installing page and the two
  // custom buttons are left out, but the icon is still the one of the failure page.
  page p{"Installing Tarnel", "x", "", true, true, true};
  config c = decode(d.layout(p));
  EXPECT_EQ(c.dwFlags, 0x0400u);
  EXPECT_EQ(c.dwCommonButtons, 0x0008u);
  EXPECT_EQ(c.cButtons, 0u);
  EXPECT_EQ(c.pButtons, 0u);
  EXPECT_EQ(c.pszMainIcon, 0xFFFEu);
  EXPECT_EQ(d.keep.size(), 6u);
}

TEST_F(Dialog, EmptyTextsGetNoBuffer) {
  config c = decode(d.layout(page{}));
  expectCommonFields(c);
  // An empty text is written as address 0 and not as the address of an empty string.
  EXPECT_EQ(c.pszMainInstruction, 0u);
  EXPECT_EQ(c.pszContent, 0u);
  EXPECT_EQ(c.pszExpandedInformation, 0u);
  EXPECT_EQ(d.keep.size(), 4u);  // title, two details-control texts, configuration
}

TEST_F(Dialog, ImageStartsWithItsSizeAndEndsWithTheWidth) {
  const page pages[] = {setup::installing, setup::ending(0, {}, "l"), setup::ending(3010, {}, "l"),
                        setup::ending(7, {}, "l")};
  for (const page& p : pages) {
    auto image = d.layout(p);
    ASSERT_EQ(image.size(), 160u);
    // Compares raw bytes, without the decoder, so a mistake in decode's widths could not hide a
    // wrong image. 0xA0 is 160, and the width 0x118 is 280, in the last four bytes, from offset
    // 156.
    const uint8_t size[] = {0xA0, 0, 0, 0};
    const uint8_t width[] = {0x18, 0x01, 0, 0};
    EXPECT_EQ(std::memcmp(image.data(), size, 4), 0);
    EXPECT_EQ(std::memcmp(image.data() + 156, width, 4), 0);
  }
}

TEST_F(Dialog, ConvertsTextsForWindows) {
  // Covers invalid bytes, characters beyond 16 bits and NUL. A lone surrogate written in three
  // bytes keeps its value, while the stray 0xff becomes U+FFFD. The strings holding NUL are given
  // a length, since a plain literal would end at the NUL.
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
  for (const auto& c : cases) {
    page p{"", c.in, c.in, true, false, false};
    config cfg = decode(d.layout(p));
    EXPECT_EQ(readText(cfg.pszContent), c.want);
    // This text is the fourth entry from the end of keep, before the two control texts and the
    // configuration. For U+1F600, which takes two units, the buffer measured next is 2 * (2 + 1) =
    // 6 bytes.
    EXPECT_EQ(readText(cfg.pszExpandedInformation), c.want);
    // The buffer holds the text and one terminator, nothing more.
    EXPECT_EQ(d.keep[d.keep.size() - 4].size(), 2 * (c.want.size() + 1));
    EXPECT_EQ(setup::windowsText(c.in), c.want);
  }
}

}  // namespace
