/*
 * Tests the text helpers with tables of inputs and expected results: quoting for display, UTF-8
 * decoding and repair, trimming, case folding, UTF-16 conversion and path cleaning. Malformed
 * input is covered as well as good, since these functions must give a defined result for any
 * bytes. Unpaired surrogates get special care: decodeRune refuses them, while the UTF-16
 * conversions carry them both ways.
 */
#include <gtest/gtest.h>

#include "agent/base/path.h"
#include "agent/base/quote.h"
#include "agent/base/unicode.h"
#include "agent/base/utf8.h"

namespace {

TEST(Quote, EscapesWhatCannotBeShownPlainly) {
  // The NUL case passes its length, 5, because a string made from the literal alone would end at
  // the NUL.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nfeed\ttab\r", R"("line\nfeed\ttab\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"élan ✓ 😀", "\"élan ✓ 😀\""},
      // Characters that do not show as themselves: a direction override, a zero-width space, a
      // no-break space, private-use and unassigned code points, a tag.
      {"1.4.2\u202e", R"("1.4.2\u202e")"},
      {"a\u200bb\u00a0c", R"("a\u200bb\u00a0c")"},
      {"\ue000\U0010fffd\u0378\U000e0001", R"("\ue000\U0010fffd\u0378\U000e0001")"},
      // Marks, ideographs from the database's ranges, and the ASCII space stay as they are.
      {"e\u0301 \u4e00\u9fa5 \U00020000", "\"e\u0301 \u4e00\u9fa5 \U00020000\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::quote(c.in), c.want) << c.in;
}

// A malformed sequence uses up one byte, however long it looks: F4 90 80 80 gives U+FFFD with
// length 1, and the three bytes after it are left for later calls.
TEST(Utf8, DecodesAndRefusesMalformedSequencesByteByByte) {
  struct Case {
    std::string in;
    char32_t cp;
    size_t len;
    bool invalid;
  } cases[] = {
      {"A", 'A', 1, false},
      {"\xc3\xa9", 0xE9, 2, false},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, false},
      {"\xc0\x80", 0xFFFD, 1, true},          // overlong
      {"\xed\xa0\x80", 0xFFFD, 1, true},      // surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 1, true},  // above U+10FFFF
      {"\xe2\x82", 0xFFFD, 1, true},          // truncated
      {"\x80", 0xFFFD, 1, true},
  };
  for (const auto& c : cases) {
    base::Rune r = base::decodeRune(c.in);
    EXPECT_EQ(r.cp, c.cp) << base::quote(c.in);
    EXPECT_EQ(r.len, c.len) << base::quote(c.in);
    EXPECT_EQ(r.invalid, c.invalid) << base::quote(c.in);
  }
  // The literals are split before the b because it is a hex digit, which the \x escape would
  // otherwise take in.
  EXPECT_EQ(base::toValidUtf8("a\xff"
                              "b"),
            "a\xef\xbf\xbd"
            "b");
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(base::trimSpace(" \t\u00a0x y\u2003\u0085\r\n"), "x y");
  EXPECT_EQ(base::trimSpace("\u200bx"), "\u200bx");  // zero width space is not White_Space
  // The stray byte is not white space, so trimming stops at it and keeps it unrepaired.
  EXPECT_EQ(base::trimSpace(" \xff "), "\xff");
  EXPECT_EQ(base::trimSpace("   "), "");
}

TEST(Utf8, FoldsCaseByTheUnicodeTables) {
  EXPECT_TRUE(base::equalFold("/S", "/s"));
  EXPECT_TRUE(base::equalFold("/S", "/\u017f"));  // long s folds to s
  EXPECT_TRUE(base::equalFold("Artifacts", "ARTIFACTS"));
  EXPECT_TRUE(base::equalFold("\u0130", "\u0130"));
  EXPECT_FALSE(base::equalFold("/S", "/S "));
  EXPECT_FALSE(base::equalFold("k", "kk"));
  // The Kelvin sign takes three bytes and k one, so folding has to compare characters and cannot
  // reject texts for unequal byte lengths.
  EXPECT_TRUE(base::equalFold("k", "\u212a"));  // Kelvin sign
  EXPECT_EQ(base::unicode::toUpper(U'é'), U'É');
  EXPECT_EQ(base::unicode::toLower(U'Σ'), U'σ');
  EXPECT_EQ(base::toLowerText("TARNEL: Installed"), "tarnel: installed");
  EXPECT_TRUE(base::unicode::isSpace(0x3000));
  EXPECT_FALSE(base::unicode::isSpace('x'));
}

TEST(Utf8, ConvertsToUtf16AsWindowsNeedsIt) {
  EXPECT_EQ(base::toUtf16("Ab"), u"Ab");
  // 0x1F600 less 0x10000 is 0xF600: its high ten bits, 0x3D, give D83D and its low ten, 0x200,
  // give DE00.
  EXPECT_EQ(base::toUtf16("\xf0\x9f\x98\x80"), std::u16string({0xD83D, 0xDE00}));
  // These three bytes are invalid to decodeRune but become one unit here, so that a name with an
  // unpaired surrogate can return to UTF-16 unchanged.
  EXPECT_EQ(base::toUtf16("\xed\xa0\x80"), std::u16string({0xD800}));
  EXPECT_EQ(base::toUtf16("a\xff"), std::u16string({'a', 0xFFFD}));
}

TEST(Utf16, WindowsNamesRoundTrip) {
  // The last three names hold surrogates without a partner: a high one at the end, a low one at
  // the start, and a pair in the wrong order.
  const std::u16string names[] = {u"Ab",
                                  u"caf\u00e9",
                                  std::u16string({0xD83D, 0xDE00}),
                                  std::u16string({'x', 0xD800}),
                                  std::u16string({0xDC00, 'y'}),
                                  std::u16string({0xDE00, 0xD83D})};
  for (const std::u16string& name : names) {
    EXPECT_EQ(base::toUtf16(base::fromUtf16(name)), name);
  }
  // A proper pair must join into one four-byte character, not two three-byte surrogates.
  EXPECT_EQ(base::fromUtf16(std::u16string({0xD83D, 0xDE00})), "\xf0\x9f\x98\x80");
  EXPECT_EQ(base::fromUtf16(std::u16string({0xD800})), "\xed\xa0\x80");
}

TEST(Path, CleansSlashAndWindowsPaths) {
  // Cleaning works on the text alone. In a/../../x the first .. cancels a and the second stays,
  // giving ../x, while a .. at the root is dropped. A backslash separates in the Windows form but
  // is an ordinary character in the slash form.
  struct Case {
    std::string in, slash, windows;
  } cases[] = {
      {"a/b", "a/b", "a\\b"}, {"a//b/./c/", "a/b/c", "a\\b\\c"},
      {"a/../b", "b", "b"},   {"a/../../x", "../x", "..\\x"},
      {"..", "..", ".."},     {"", ".", "."},
      {"/../a", "/a", "\\a"}, {"a\\b", "a\\b", "a\\b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::cleanSlash(c.in), c.slash) << c.in;
    EXPECT_EQ(base::cleanWindows(c.in), c.windows) << c.in;
  }
  // An empty part adds no separator, so joining never leaves a slash at the end here.
  EXPECT_EQ(base::joinSlash("", ""), "");
  EXPECT_EQ(base::joinSlash("tarnel", ""), "tarnel");
  EXPECT_EQ(base::joinSlash("tarnel", "windows-amd64"), "tarnel/windows-amd64");
  EXPECT_EQ(base::baseWindows("C:\\dir\\install.ps1.zst"), "install.ps1.zst");
  EXPECT_EQ(base::baseWindows("dir/sub/"), "sub");
}

}  // namespace
