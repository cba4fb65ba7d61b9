// The install script's environment.
#pragma once

#include <string>
#include <vector>

namespace setup {

// mergeEnvironment is `inherited` followed by `extra`, keeping only the last occurrence of each
// name (names compared as the platform compares them), in the order of those occurrences.
std::vector<std::string> mergeEnvironment(const std::vector<std::string>& inherited,
                                          const std::vector<std::string>& extra);

}  // namespace setup
