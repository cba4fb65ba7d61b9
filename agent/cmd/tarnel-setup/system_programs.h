// The two Windows programs the setup starts: PowerShell, which runs the install script, and
// shutdown, which restarts Windows.
#pragma once

#include <string>
#include <vector>

#include "agent/base/error.h"
#include "agent/base/io.h"
#include "agent/cmd/tarnel-setup/exit_code.h"

namespace setup {

// runScript runs `dir`'s install.ps1 with PowerShell, its output going to `out`, with the
// setup's environment as the script may have it and `extraEnv` on top. It returns the script's
// exit code; an error when it could not run or its output was not passed on whole.
base::Result<ExitCode> runScript(const std::string& dir, const std::vector<std::string>& extraEnv,
                                 base::Writer& out);

// restart schedules a Windows restart in five seconds.
void restart();

}  // namespace setup
