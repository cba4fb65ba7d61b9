/*
 * Works on path text alone. One routine splits, resolves and rejoins elements for both path
 * styles, differing only in the separators accepted and the one written. The device checks work in
 * two steps: deviceStem cuts an element down to the part that counts, and isDeviceStem then tests
 * that stem.
 */
#include "agent/base/path.h"

#include <array>
#include <vector>

#include "agent/base/ascii.h"

namespace base {

namespace {

bool isSep(char c, bool windows) {
  return c == '/' || (windows && c == '\\');
}

std::string clean(std::string_view p, bool windows) {
  const char sep = windows ? '\\' : '/';
  const bool rooted = !p.empty() && isSep(p[0], windows);
  std::vector<std::string_view> elems;
  size_t dotdots = 0;  // leading ".." elements that cannot be resolved (relative paths only)
  for (size_t i = 0; i < p.size();) {
    size_t j = i;
    while (j < p.size() && !isSep(p[j], windows)) j++;
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // Kept ".." elements at the front must not be popped by a later one. For "a/../../b" the
      // first ".." removes "a", the second is kept and counted, and the result is "../b".
      if (elems.size() > dotdots) {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
        dotdots++;
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out = rooted ? std::string(1, sep) : std::string();
  for (size_t k = 0; k < elems.size(); k++) {
    if (k > 0) out += sep;
    out += elems[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace

std::string cleanSlash(std::string_view p) {
  return clean(p, false);
}

std::string joinSlash(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanSlash(b);
  if (b.empty()) return cleanSlash(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return cleanSlash(joined);
}

std::string cleanWindows(std::string_view p) {
  return clean(p, true);
}

std::string baseWindows(std::string_view p) {
  // The drive goes first so that "C:" and "C:\" both end up empty and give ".".
  if (p.size() >= 2 && p[1] == ':') p.remove_prefix(2);
  while (!p.empty() && isSep(p.back(), true)) p.remove_suffix(1);
  if (p.empty()) return ".";
  size_t i = p.size();
  while (i > 0 && !isSep(p[i - 1], true)) i--;
  return std::string(p.substr(i));
}

std::string_view deviceStem(std::string_view element) {
  // "NUL .txt" is cut to "NUL " and then "NUL"; without a "." or ":" the whole element is taken.
  std::string_view stem = element.substr(0, element.find_first_of(".:"));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  return stem;
}

bool isDeviceStem(std::string_view stem) {
  static constexpr std::array<std::string_view, 6> names{"CON", "PRN",    "AUX",
                                                         "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view n : names) {
    if (equalAsciiFold(stem, n)) return true;
  }
  if (stem.size() < 4) return false;
  std::string_view port = stem.substr(0, 3);
  if (!equalAsciiFold(port, "COM") && !equalAsciiFold(port, "LPT")) return false;
  std::string_view digit = stem.substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  // Superscript digits take two bytes in UTF-8, so the one-byte test above cannot see them.
  // Comparing the whole remainder keeps "COM10" from matching.
  return digit == "\u00B9" || digit == "\u00B2" || digit == "\u00B3";
}

}  // namespace base
