#include "agent/cmd/tarnel-setup/environment.h"

#include <algorithm>
#include <string_view>

#include "agent/platform/platform.h"

namespace setup {

namespace {

constexpr std::string_view modulePath = "PSModulePath";

// Names that the script never takes from the setup's own environment: TARNEL_ARTIFACTS, which
// the setup alone gives, and those with which whoever set them has the .NET runtime under
// PowerShell load code of their choosing: a profiler, an application domain manager, and
// through the runtime's own COMPlus_ and DOTNET_ settings another runtime or startup code.
constexpr std::string_view droppedNames[] = {"TARNEL_ARTIFACTS",       "COR_ENABLE_PROFILING",
                                             "COR_PROFILER",           "APPDOMAIN_MANAGER_ASM",
                                             "APPDOMAIN_MANAGER_TYPE", modulePath};
constexpr std::string_view droppedPrefixes[] = {"COR_PROFILER_PATH", "COMPlus_", "DOTNET_"};

std::string_view nameOf(std::string_view entry) {
  // A leading "=" belongs to the name (Windows keeps per-drive entries such as "=C:=C:\").
  size_t eq = entry.find('=', 1);
  return entry.substr(0, eq);
}

bool dropped(std::string_view name) {
  for (std::string_view d : droppedNames) {
    if (platform::envNamesEqual(name, d)) return true;
  }
  for (std::string_view p : droppedPrefixes) {
    if (name.size() >= p.size() && platform::envNamesEqual(name.substr(0, p.size()), p)) {
      return true;
    }
  }
  return false;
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

std::vector<std::string> scriptBase(const std::vector<std::string>& inherited,
                                    const std::optional<std::string>& machineModulePath) {
  std::vector<std::string> kept;
  for (const std::string& entry : inherited) {
    if (!dropped(nameOf(entry))) kept.push_back(entry);
  }
  if (machineModulePath) kept.push_back(std::string(modulePath) + "=" + *machineModulePath);
  return kept;
}

}  // namespace setup
