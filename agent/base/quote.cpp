#include "agent/base/quote.h"

#include <fmt/format.h>

#include "agent/base/unicode.h"
#include "agent/base/utf8.h"

namespace base {

namespace {

// escapeRune tells whether a character is shown as an escape: everything that does not show as
// itself (controls, format characters such as direction overrides, separators, private-use and
// unassigned code points), except the ASCII space.
bool escapeRune(char32_t c) {
  return c != ' ' && !unicode::isPrintable(c);
}

void appendEscaped(std::string& out, char32_t c) {
  switch (c) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (c < 0x80) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
  } else if (c <= 0xFFFF) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s.substr(i));
    if (r.invalid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (r.cp == '"' || r.cp == '\\') {
      out += '\\';
      out += static_cast<char>(r.cp);
    } else if (escapeRune(r.cp)) {
      appendEscaped(out, r.cp);
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  out += '"';
  return out;
}

}  // namespace base
