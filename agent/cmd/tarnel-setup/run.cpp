// Entry, argument check and elevation.
#include <fmt/format.h>

#include "agent/base/quote.h"
#include "agent/base/utf8.h"
#include "agent/cmd/tarnel-setup/setup.h"
#include "agent/cmd/tarnel-setup/window.h"
#include "agent/platform/platform.h"

namespace setup {

namespace {

constexpr const char* relaunchMark = "TARNEL_SETUP_RELAUNCHED";

}  // namespace

uint32_t run(const std::vector<std::string>& args) {
  std::vector<std::string> given(args.begin() + (args.empty() ? 0 : 1), args.end());
  for (const std::string& arg : given) {
    if (!base::equalFold(arg, "/S")) {
      tell(fmt::format(
          "Tarnel Setup does not know the argument {}. The only one is /S, a silent install.",
          base::quote(arg)));
      return exitInvalidParameter;
    }
  }
  const bool silent = !given.empty();
  if (!platform::isElevated()) return relaunchElevated(fmt::format("{}", fmt::join(given, " ")));

  const std::string logPath = platform::joinPath(platform::tempDir(), "tarnel-setup.log");
  auto log = platform::createLog(logPath);
  if (!log) return 1;
  uint32_t code =
      silent ? runInstall(*log) : installWindow(*log, logPath, {runInstall, tell, restart});
  base::ignore(log->close());
  return code;
}

uint32_t relaunchElevated(const std::string& args) {
  // Where the prompt starts a copy without elevating it (elevation turned off for a standard
  // user), that copy would relaunch in turn, without end: the copy finds this mark and stops.
  if (platform::getEnv(relaunchMark)) return 1;
  platform::setEnv(relaunchMark, "1");
  auto self = platform::ownPath();
  if (!self) return 1;
  platform::Elevated copy = platform::runElevated(*self, args);
  switch (copy.outcome) {
    case platform::Elevated::Outcome::exited:
      return copy.code;
    case platform::Elevated::Outcome::cancelled:
      return exitCancelled;
    case platform::Elevated::Outcome::failed:
      return 1;
  }
  return 1;
}

void tell(const std::string& text) {
  platform::messageBox("Tarnel Setup", text);
}

}  // namespace setup
