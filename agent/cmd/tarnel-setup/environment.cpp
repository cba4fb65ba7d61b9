#include "agent/cmd/tarnel-setup/environment.h"

#include <algorithm>
#include <string_view>

#include "agent/platform/platform.h"

namespace setup {

namespace {

std::string_view nameOf(std::string_view entry) {
  // A leading "=" belongs to the name (Windows keeps per-drive entries such as "=C:=C:\").
  size_t eq = entry.find('=', 1);
  return entry.substr(0, eq);
}

}  // namespace

std::vector<std::string> mergeEnvironment(const std::vector<std::string>& inherited,
                                          const std::vector<std::string>& extra) {
  std::vector<std::string> all(inherited);
  all.insert(all.end(), extra.begin(), extra.end());
  std::vector<std::string> kept;
  for (size_t i = all.size(); i-- > 0;) {
    std::string_view name = nameOf(all[i]);
    bool later = std::any_of(kept.begin(), kept.end(), [&](const std::string& k) {
      return platform::envNamesEqual(nameOf(k), name);
    });
    if (!later) kept.push_back(all[i]);
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

}  // namespace setup
