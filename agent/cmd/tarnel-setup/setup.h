// The setup command: entry, install run, online fallback and restart.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agent/base/context.h"
#include "agent/base/error.h"
#include "agent/base/io.h"

namespace setup {

// exitCancelled is the exit code when the user declines the elevation prompt (ERROR_CANCELLED).
inline constexpr uint32_t exitCancelled = 1223;
// exitInvalidParameter is the exit code for an argument other than "/S".
inline constexpr uint32_t exitInvalidParameter = 87;
inline constexpr uint32_t exitRestartRequired = 3010;
// exitInstallInProgress is the exit code while another run installs on the machine
// (ERROR_INSTALL_ALREADY_RUNNING).
inline constexpr uint32_t exitInstallInProgress = 1618;

// run is the whole program: `args` is the command line, program name first.
uint32_t run(const std::vector<std::string>& args);

// relaunchElevated starts the program's own file elevated with `args` and returns its exit code.
uint32_t relaunchElevated(const std::string& args);

// tell shows `text` in an error message box and returns when it is dismissed.
void tell(const std::string& text);

// runInstall is one install run writing all its text to `out`; it returns the exit code.
uint32_t runInstall(base::Writer& out);

// Say writes one line of the setup's own to the install's output; a write error is ignored.
class Say {
 public:
  explicit Say(base::Writer& out) : out_(out) {}
  template <class... Args>
  void operator()(fmt::format_string<Args...> format, Args&&... args) {
    line(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  void line(std::string text);
  base::Writer& out_;
};

// fetchStableUnlessCarried makes sure `dir` holds install.ps1: the payload's own, or else the
// stable release's, fetched and verified. It returns the extra environment entries.
base::Result<std::vector<std::string>> fetchStableUnlessCarried(base::Context& ctx,
                                                                const std::string& dir,
                                                                const std::string& baseURL,
                                                                Say& say);

// restart schedules a Windows restart in five seconds.
void restart();

}  // namespace setup
