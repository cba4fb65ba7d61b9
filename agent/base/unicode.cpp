/*
 * Answers each character query by searching a sorted table, except for white space, which is
 * scanned range by range. Case mapping and folding share one lookup that returns an unlisted
 * character unchanged.
 */
#include "agent/base/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace base::unicode {

namespace {

struct Range {
  char32_t first, last;
};
struct Mapping {
  char32_t from, to;
};

#include "unicode_tables.inc"

char32_t lookup(const Mapping* begin, const Mapping* end, char32_t c) {
  // Binary search needs the table in ascending order of `from`.
  const Mapping* it =
      std::lower_bound(begin, end, c, [](const Mapping& m, char32_t v) { return m.from < v; });
  return it != end && it->from == c ? it->to : c;
}

}  // namespace

bool isSpace(char32_t c) {
  return std::any_of(std::begin(whiteSpaceRanges), std::end(whiteSpaceRanges),
                     [c](const Range& r) { return c >= r.first && c <= r.last; });
}

bool isPrintable(char32_t c) {
  // This finds the first range starting after c, so only the range before it can hold c. That
  // needs ranges sorted and not overlapping.
  const Range* it = std::upper_bound(std::begin(printableRanges), std::end(printableRanges), c,
                                     [](char32_t v, const Range& r) { return v < r.first; });
  return it != std::begin(printableRanges) && c <= std::prev(it)->last;
}

char32_t toUpper(char32_t c) {
  return lookup(std::begin(upperMappings), std::end(upperMappings), c);
}
char32_t toLower(char32_t c) {
  return lookup(std::begin(lowerMappings), std::end(lowerMappings), c);
}
char32_t fold(char32_t c) {
  return lookup(std::begin(foldMappings), std::end(foldMappings), c);
}

}  // namespace base::unicode
