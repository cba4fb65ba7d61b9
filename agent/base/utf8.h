// UTF-8 decoding, Unicode-aware trimming and case folding, and UTF-16 conversion.
#pragma once

#include <string>
#include <string_view>

namespace base {

struct Rune {
  char32_t cp;   // U+FFFD when invalid
  size_t len;    // bytes taken: 1 for an invalid byte
  bool invalid;  // the first byte does not begin a valid sequence
};

// decodeRune decodes the first character of `s` (which must not be empty). Overlong forms,
// surrogate code points and values above U+10FFFF are invalid, one byte at a time.
Rune decodeRune(std::string_view s);

// appendUtf8 appends the UTF-8 form of `cp`.
void appendUtf8(std::string& out, char32_t cp);

// toValidUtf8 replaces every invalid byte by U+FFFD.
std::string toValidUtf8(std::string_view s);

// trimSpace drops Unicode White_Space characters from both ends.
std::string_view trimSpace(std::string_view s);

// equalFold compares two texts under Unicode simple case folding, character by character.
bool equalFold(std::string_view a, std::string_view b);

// toLowerText lower-cases every character by Unicode simple case mapping; invalid bytes
// become U+FFFD.
std::string toLowerText(std::string_view s);

// toUtf16 converts for Windows: an invalid byte becomes U+FFFD, a three-byte sequence that
// encodes a surrogate code point becomes that single unit, and characters above U+FFFF
// become surrogate pairs. No terminator is added.
std::u16string toUtf16(std::string_view s);

// fromUtf16 converts from Windows: surrogate pairs become four-byte sequences, and an unpaired
// surrogate its three-byte encoding, which toUtf16 turns back into that unit, so that a name
// Windows gave round-trips exactly.
std::string fromUtf16(std::u16string_view s);

}  // namespace base
