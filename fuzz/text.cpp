// The text functions: UTF-8 decoding and repair, UTF-16 conversion both ways, trimming, case
// folding, the line splitter of the install's output, the page texts composed from its lines,
// and the layout of a page into the dialog's configuration image.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/utf8.h"
#include "agent/cmd/tarnel-setup/pages.h"
#include "agent/cmd/tarnel-setup/window.h"
#include "agent/platform/internal/taskdialog_config.h"
#include "fuzz/check.h"

namespace {

using fuzz::check;
using fuzz::validUtf8;

// checkRunes decodes `s` character by character: valid ones are their own encoding, invalid
// bytes one byte each, and together they make toValidUtf8's text.
void checkRunes(std::string_view s) {
  // `rebuilt` repeats toValidUtf8's work through decodeRune and appendUtf8, so the two ways of
  // repairing a text can be compared.
  std::string rebuilt;
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::decodeRune(s.substr(i));
    // A length of at least 1 keeps the loop moving, and one within the rest keeps the next i
    // inside `s`.
    check(r.len >= 1 && r.len <= 4 && r.len <= s.size() - i, "a rune takes 1 to 4 bytes");
    std::string enc;
    base::appendUtf8(enc, r.cp);
    if (r.invalid) {
      // The flag tells a bad byte from a real U+FFFD in the text, which takes three bytes. A lone
      // 0xFF adds EF BF BD to `rebuilt` while i moves by one.
      check(r.len == 1 && r.cp == 0xFFFD, "an invalid byte is U+FFFD alone");
    } else {
      check(enc == s.substr(i, r.len), "a valid rune is its own encoding");
    }
    rebuilt += enc;
    i += r.len;
  }
  std::string valid = base::toValidUtf8(s);
  check(rebuilt == valid, "toValidUtf8 replaces exactly the invalid bytes");
  check(validUtf8(valid), "toValidUtf8 gives valid UTF-8");
  check(validUtf8(s) == (valid == s), "valid text is kept as it is");
}

// The first round trip needs valid UTF-8, since a stray byte such as 0xFF becomes U+FFFD and
// cannot be had back. The second must hold for every sequence of units, unpaired surrogates
// included.
void checkUtf16(std::string_view s) {
  if (validUtf8(s)) check(base::fromUtf16(base::toUtf16(s)) == s, "UTF-8 round-trips");
  std::u16string units(s.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); i++) {
    // Bytes 3D D8 make the unit 0xD83D, and an odd last byte is left out. Going through unsigned
    // char stops a byte from 0x80 up from sign-extending over the high half.
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(s[2 * i]) |
                                     static_cast<unsigned char>(s[2 * i + 1]) << 8);
  }
  check(base::toUtf16(base::fromUtf16(units)) == units, "a name Windows gave round-trips");
  std::u16string shown = platform::internal::windowsText(s);
  check(shown.find(u'\0') == std::u16string::npos, "a window's text holds no NUL");
}

void checkTrimAndFold(std::string_view s) {
  std::string_view t = base::trimSpace(s);
  // The pointers are compared because the result must be a view into `s`, even when nothing is
  // left of a blank text.
  check(t.data() >= s.data() && t.data() + t.size() <= s.data() + s.size(),
        "trimming gives a piece of the text");
  check(base::trimSpace(t) == t, "trimming twice changes nothing");
  std::string lower = base::toLowerText(s);
  check(validUtf8(lower), "lower-cased text is valid UTF-8");
  check(base::equalFold(s, s), "a text folds equal to itself");
  std::string_view a = s.substr(0, s.size() / 2), b = s.substr(s.size() / 2);
  check(base::equalFold(a, b) == base::equalFold(b, a), "folding compares both ways alike");
}

void checkSentences(std::string_view s) {
  std::string p = setup::period(s);
  check(s.empty() ? p.empty() : p.ends_with('.') && p.starts_with(s), "a period ends the text");
  check(setup::period(p) == p, "a second period adds nothing");
  std::string said = setup::said(s);
  check(base::trimSpace(said).size() == said.size(), "what a line says is trimmed");
  std::string_view step = setup::step(s);
  // An empty step is accepted as no stage. Otherwise the data pointers are compared, so step must
  // return the table's own text and not an equal copy.
  bool known = step.empty();
  for (const setup::Stage& row : setup::stages) known = known || step.data() == row.show.data();
  check(known, "a line's stage is one of the table's");
}

// lines is what the splitter must keep of `s`: its non-blank lines without trailing carriage
// returns and spaces, the last detailLines of them, the unfinished last line included.
std::vector<std::string> lines(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    // Without a newline nl is npos: substr then takes the rest, and the prefix removed is
    // s.size(), as npos + 1 would wrap to 0 and the loop would never end.
    size_t nl = s.find('\n');
    std::string l(s.substr(0, nl));
    s.remove_prefix(nl == std::string_view::npos ? s.size() : nl + 1);
    while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.pop_back();
    if (!base::trimSpace(l).empty()) out.push_back(l);
  }
  if (out.size() > setup::detailLines) out.erase(out.begin(), out.end() - setup::detailLines);
  return out;
}

// split feeds the chunks to one LineWriter and returns its tail. The flush comes first, since the
// last line may have no newline to finish it.
std::vector<std::string> split(std::span<const std::string_view> chunks) {
  setup::LineWriter w([](std::string_view shown) {
    bool known = false;
    for (const setup::Stage& row : setup::stages) known = known || shown.data() == row.show.data();
    check(known, "a shown stage is one of the table's");
  });
  for (std::string_view c : chunks) check(w.write(c).has_value(), "the splitter takes text");
  w.flush();
  return w.tail;
}

// readBack reads the zero-terminated UTF-16 text at `address`, which must lie in one of the
// dialog's kept buffers with its terminator.
std::u16string readBack(const platform::internal::DialogConfigs& d, uint64_t address) {
  for (const std::vector<uint8_t>& b : d.keep) {
    uint64_t start = reinterpret_cast<uintptr_t>(b.data());
    if (address < start || address >= start + b.size()) continue;
    std::u16string text;
    for (size_t at = address - start; at + 1 < b.size(); at += 2) {
      auto unit = static_cast<char16_t>(b[at] | b[at + 1] << 8);
      if (unit == 0) return text;
      text += unit;
    }
    check(false, "a text ends inside its buffer");
  }
  check(false, "a text lies in a kept buffer");
  return {};
}

// field reads eight bytes, low byte first, by going from the last to the first: 34 12 and six
// zeros give 0x1234. The caller makes sure that offset + 8 stays inside the image.
uint64_t field(std::span<const uint8_t> image, size_t offset) {
  uint64_t v = 0;
  for (size_t i = 8; i-- > 0;) v = v << 8 | image[offset + i];
  return v;
}

void checkText(const platform::internal::DialogConfigs& d, std::span<const uint8_t> image,
               size_t offset, std::string_view want) {
  uint64_t address = field(image, offset);
  if (want.empty()) return check(address == 0, "an empty text is no text");
  // `want` goes through windowsText too, since the raw text may hold NULs, which the laid-out text
  // cannot.
  check(readBack(d, address) == platform::internal::windowsText(want),
        "a page's text is laid out as it is");
}

void checkLayout(const setup::Page& p) {
  namespace td = platform::internal::tdConfig;
  // The image holds addresses into d.keep, so `d` has to live until the last text is read.
  platform::internal::DialogConfigs d;
  std::span<const uint8_t> image = d.layout(setup::dialogPage(p));
  check(image.size() == td::size, "the image is a whole configuration");
  checkText(d, image, td::pszMainInstruction, p.instruction);
  checkText(d, image, td::pszContent, p.content);
  checkText(d, image, td::pszExpandedInformation, p.details);
}

void checkPages(std::string_view s, setup::ExitCode code) {
  // The first byte sets the cut as a share of the length: 128 with 10 bytes cuts at 5. At most
  // 255/256 of the length, it stays inside the text.
  size_t cut = s.empty() ? 0 : static_cast<unsigned char>(s[0]) * s.size() / 256;
  const std::string_view halves[] = {s.substr(0, cut), s.substr(cut)};
  std::vector<std::string> tail = split(halves);
  check(tail == lines(s), "the splitter keeps the last non-blank lines, however the text comes");
  std::string log(s.substr(0, 64));
  setup::Page end = setup::ending(code, tail, log);
  if (end.kind == setup::PageKind::failed) {
    check(end.content.find(log) != std::string::npos, "the failure page names the log");
    std::string details;
    // Kept lines are never empty, so empty details mark the first line and the newline goes
    // between lines.
    for (const std::string& l : tail) details += (details.empty() ? "" : "\n") + l;
    check(end.details == details, "the failure page shows the kept lines");
  }
  checkLayout(end);
  // The raw text in all three fields takes NULs and malformed bytes to the layout, whatever page
  // `ending` chose.
  checkLayout({.kind = setup::PageKind::failed,
               .instruction = std::string(s),
               .content = std::string(s),
               .details = std::string(s)});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  checkRunes(s);
  checkUtf16(s);
  checkTrimAndFold(s);
  checkSentences(s);
  // Exit codes 0 and 3010 end on the success pages, anything else on the failure page.
  using setup::ExitCode;
  // The last byte picks the code, 10 giving restartRequired as 10 % 3 is 1; an empty input has no
  // such byte.
  ExitCode code = size == 0                 ? ExitCode::failed
                  : data[size - 1] % 3 == 0 ? ExitCode::installed
                  : data[size - 1] % 3 == 1 ? ExitCode::restartRequired
                                            : ExitCode::failed;
  checkPages(s, code);
  return 0;
}
