// Unicode character properties from tables generated at build time out of the Unicode
// Character Database: White_Space, printable characters, simple case mapping and simple case
// folding.
#pragma once

namespace base::unicode {

bool isSpace(char32_t c);
// isPrintable tells whether a character is a letter, mark, number, punctuation or symbol (general
// categories L, M, N, P and S): one that shows as itself.
bool isPrintable(char32_t c);
char32_t toUpper(char32_t c);
char32_t toLower(char32_t c);
// fold maps a character to its simple case folding (CaseFolding.txt statuses C and S).
char32_t fold(char32_t c);

}  // namespace base::unicode
