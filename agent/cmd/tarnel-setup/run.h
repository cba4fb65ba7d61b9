// The whole program, from the command line to the exit code.
#pragma once

#include <string>
#include <vector>

#include "agent/cmd/tarnel-setup/exit_code.h"

namespace setup {

// run is the whole program: `args` is the command line, program name first.
ExitCode run(const std::vector<std::string>& args);

// tell shows `text` in an error message box and returns when it is dismissed.
void tell(const std::string& text);

}  // namespace setup
