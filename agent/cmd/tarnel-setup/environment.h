// The install script's environment.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace setup {

// mergeEnvironment is `inherited` followed by `extra`, keeping only the last occurrence of each
// name (names compared as the platform compares them), in the order of those occurrences.
std::vector<std::string> mergeEnvironment(const std::vector<std::string>& inherited,
                                          const std::vector<std::string>& extra);

// scriptBase is what the install script gets of the setup's own environment (`inherited`). The
// elevated setup's environment is made from the user's, which the user's unelevated programs
// can write: TARNEL_ARTIFACTS comes from the setup alone, variables that make the runtime under
// PowerShell load a program of whoever set them are dropped, and PowerShell's module path is the
// machine's (`machineModulePath`), or none where the machine has none. The rest stays, in its
// order.
std::vector<std::string> scriptBase(const std::vector<std::string>& inherited,
                                    const std::optional<std::string>& machineModulePath);

}  // namespace setup
