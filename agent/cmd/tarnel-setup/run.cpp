// Entry, argument check and elevation.
#include "agent/cmd/tarnel-setup/setup.h"

#include <fmt/format.h>

#include "agent/base/quote.h"
#include "agent/base/utf8.h"
#include "agent/cmd/tarnel-setup/window.h"
#include "agent/platform/platform.h"

namespace setup {

namespace {

std::string logPath() {
  return platform::joinPath(platform::tempDir(), "tarnel-setup.log");
}

// askedInVain ends a copy that the elevation prompt started without elevating it, as Windows
// does where a standard user's requests are never shown to an administrator: asking again would
// start another such copy, without end. It says why in its log, and in a message box when
// windowed.
uint32_t askedInVain(bool silent) {
  const std::string why =
      "Windows started Tarnel Setup again without administrator rights. It installs only with "
      "them: sign in as an administrator, or ask one to run it.";
  if (auto log = platform::createLog(logPath())) {
    Say say(*log);
    say("tarnel: ERROR: {}", why);
  }
  if (!silent) tell(why);
  return 1;
}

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
  if (!platform::isElevated()) {
    // Whether this is the copy that the prompt started is asked of the system, never read from
    // the environment: Windows gives the copy an environment of its own, made from what the
    // user can write.
    if (platform::startedBySameProgram()) return askedInVain(silent);
    return relaunchElevated(fmt::format("{}", fmt::join(given, " ")));
  }

  // Before the log: a second run would empty the log of the one that installs.
  auto lock = platform::lockInstall("tarnel-setup");
  if (!lock) return 1;
  if (!*lock) {
    if (!silent) {
      tell(
          "Tarnel Setup is already installing on this computer. Wait until it has finished, "
          "then run it again if you need to.");
    }
    return exitInstallInProgress;
  }
  const std::string path = logPath();
  auto log = platform::createLog(path);
  if (!log) return 1;
  uint32_t code =
      silent ? runInstall(*log) : installWindow(*log, path, {runInstall, tell, restart});
  base::ignore(log->close());
  return code;
}

uint32_t relaunchElevated(const std::string& args) {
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
