#include "agent/base/path.h"

#include <vector>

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
  if (p.size() >= 2 && p[1] == ':') p.remove_prefix(2);
  while (!p.empty() && isSep(p.back(), true)) p.remove_suffix(1);
  if (p.empty()) return ".";
  size_t i = p.size();
  while (i > 0 && !isSep(p[i - 1], true)) i--;
  return std::string(p.substr(i));
}

}  // namespace base
