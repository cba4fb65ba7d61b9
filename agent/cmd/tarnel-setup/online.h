// The install script the payload carries, or the stable release's.
#pragma once

#include <string>
#include <vector>

#include "agent/base/context.h"
#include "agent/base/error.h"
#include "agent/cmd/tarnel-setup/say.h"

namespace setup {

// fetchStableUnlessCarried makes sure `dir` holds install.ps1: the payload's own, or else the
// stable release's, fetched from `baseUrl` and verified against the release key the payload
// carries. It returns the extra environment entries of the script.
base::Result<std::vector<std::string>> fetchStableUnlessCarried(base::Context& ctx,
                                                                const std::string& dir,
                                                                const std::string& baseUrl,
                                                                Say& say);

}  // namespace setup
