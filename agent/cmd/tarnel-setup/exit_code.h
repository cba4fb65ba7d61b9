// The program's exit code, which deployment tools read.
#pragma once

#include <cstdint>

namespace setup {

// ExitCode is the program's exit code. The named codes are the setup's own, Windows' codes for
// what happened; any other value is the install script's own, passed on unchanged.
enum class ExitCode : uint32_t {
  installed = 0,
  failed = 1,             // the setup or the script failed; the log says why
  invalidParameter = 87,  // an argument other than "/S" (ERROR_INVALID_PARAMETER)
  cancelled = 1223,       // the elevation prompt was declined (ERROR_CANCELLED)
  // another run is installing on the machine (ERROR_INSTALL_ALREADY_RUNNING)
  installInProgress = 1618,
  restartRequired = 3010,  // installed; a restart finishes it (ERROR_SUCCESS_REBOOT_REQUIRED)
};

}  // namespace setup
