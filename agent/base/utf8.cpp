/*
 * Decodes text one character at a time and builds trimming, folding and conversion on that step.
 * An invalid sequence yields U+FFFD with length 1, so every loop moves forward and tries again at
 * the next byte. Surrogates are rejected except in toUtf16, which accepts what fromUtf16 writes
 * for unpaired units.
 */
#include "agent/base/utf8.h"

#include "agent/base/unicode.h"

namespace base {

namespace {

constexpr Rune invalidRune{0xFFFD, 1, true};

bool continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// decodeSequence decodes like decodeRune; with allowSurrogates it also accepts ED A0..BF xx, the
// three-byte encodings of surrogate code points.
Rune decodeSequence(std::string_view s, bool allowSurrogates) {
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, false};
  size_t need;
  char32_t cp;
  char32_t min;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return invalidRune;
  }
  if (s.size() < need) return invalidRune;
  for (size_t i = 1; i < need; i++) {
    auto b = static_cast<unsigned char>(s[i]);
    if (!continuation(b)) return invalidRune;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum catches overlong forms, such as E0 80 80, which decodes to 0; the upper bound
  // catches F4 90 80 80, which gives 0x110000.
  if (cp < min || cp > 0x10FFFF) return invalidRune;
  if (cp >= 0xD800 && cp <= 0xDFFF && !allowSurrogates) return invalidRune;
  return {cp, need, false};
}

}  // namespace

Rune decodeRune(std::string_view s) {
  return decodeSequence(s, false);
}

// Surrogates are encoded without complaint, U+D800 as ED A0 80, and fromUtf16 relies on this for
// unpaired units.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s.substr(i));
    if (r.invalid) {
      appendUtf8(out, 0xFFFD);
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = decodeRune(s);
    if (r.invalid || !unicode::isSpace(r.cp)) break;
    s.remove_prefix(r.len);
  }
  while (!s.empty()) {
    // Step back over continuation bytes to the start of the last character.
    size_t start = s.size() - 1;
    // A character has at most three continuation bytes, so the step back is bounded even in a long
    // run of stray ones.
    while (start > 0 && s.size() - start < 4 && continuation(static_cast<unsigned char>(s[start])))
      start--;
    Rune r = decodeRune(s.substr(start));
    // The decoded character must reach the end exactly; otherwise a space followed by a stray
    // continuation byte would pass for a trailing space.
    if (r.invalid || start + r.len != s.size() || !unicode::isSpace(r.cp)) break;
    s.remove_suffix(r.len);
  }
  return s;
}

bool equalFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    Rune ra = decodeRune(a);
    Rune rb = decodeRune(b);
    // Each side advances by its own length, since characters that fold alike can differ in size:
    // "K" is one byte, the Kelvin sign U+212A three, and both fold to "k".
    if (ra.cp != rb.cp && unicode::fold(ra.cp) != unicode::fold(rb.cp)) return false;
    a.remove_prefix(ra.len);
    b.remove_prefix(rb.len);
  }
  return a.empty() && b.empty();
}

std::string toLowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = decodeRune(s);
    appendUtf8(out, unicode::toLower(r.cp));
    s.remove_prefix(r.len);
  }
  return out;
}

std::u16string toUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = decodeSequence(s, true);
    if (r.cp >= 0x10000) {
      // For U+1F600, v is 0xF600: its upper ten bits give D83D and its lower ten DE00.
      char32_t v = r.cp - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      out += static_cast<char16_t>(r.cp);
    }
    s.remove_prefix(r.len);
  }
  return out;
}

std::string fromUtf16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char32_t c = s[i];
    bool high = c >= 0xD800 && c <= 0xDBFF;
    if (high && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // The increment consumes the low unit too, so the loop does not emit it again as an unpaired
      // surrogate.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    }
    appendUtf8(out, c);
  }
  return out;
}

}  // namespace base
