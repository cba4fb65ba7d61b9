// The program's steps in order: the arguments, elevation, the install lock and the log, then the
// install itself (open the payload, unpack it, fetch the stable script when it carries none, run
// the script), silent or in the window that ends on its ending page, and the exit code.
#include "agent/cmd/tarnel-setup/run.h"

#include <optional>

#include <fmt/format.h>

#include "agent/base/context.h"
#include "agent/base/quote.h"
#include "agent/base/utf8.h"
#include "agent/cmd/tarnel-setup/online.h"
#include "agent/cmd/tarnel-setup/say.h"
#include "agent/cmd/tarnel-setup/system_programs.h"
#include "agent/cmd/tarnel-setup/window.h"
#include "agent/payload/payload.h"
#include "agent/platform/platform.h"

#ifndef TARNEL_RELEASE_BASE_URL
#error "TARNEL_RELEASE_BASE_URL must be set by the build"
#endif

namespace setup {

namespace {

std::string logPath() {
  return platform::joinPath(platform::tempDir(), "tarnel-setup.log");
}

// silentRun says whether the arguments after the program name ask for a silent run: none, or
// "/S" in any case. It says nothing for any other argument, having told the user.
std::optional<bool> silentRun(const std::vector<std::string>& given) {
  for (const std::string& arg : given) {
    if (!base::equalFold(arg, "/S")) {
      tell(fmt::format(
          "Tarnel Setup does not know the argument {}. The only one is /S, a silent install.",
          base::quote(arg)));
      return std::nullopt;
    }
  }
  return !given.empty();
}

// askedInVain ends a copy that the elevation prompt started without elevating it, as Windows
// does where a standard user's requests are never shown to an administrator: asking again would
// start another such copy, without end. It says why in its log, and in a message box when
// windowed.
ExitCode askedInVain(bool silent) {
  const std::string why =
      "Windows started Tarnel Setup again without administrator rights. It installs only with "
      "them: sign in as an administrator, or ask one to run it.";
  if (auto log = platform::createLog(logPath())) {
    Say say(*log);
    say("tarnel: ERROR: {}", why);
  }
  if (!silent) tell(why);
  return ExitCode::failed;
}

// elevate runs the program's own file elevated with the same arguments and returns that copy's
// exit code.
ExitCode elevate(bool silent, const std::vector<std::string>& given) {
  // Whether this is the copy that the prompt started is asked of the system, never read from
  // the environment: Windows gives the copy an environment of its own, made from what the user
  // can write.
  if (platform::startedBySameProgram()) return askedInVain(silent);
  auto self = platform::ownPath();
  if (!self) return ExitCode::failed;
  platform::Elevated copy = platform::runElevated(*self, fmt::format("{}", fmt::join(given, " ")));
  switch (copy.outcome) {
    case platform::Elevated::Outcome::exited:
      return ExitCode{copy.code};
    case platform::Elevated::Outcome::cancelled:
      return ExitCode::cancelled;
    case platform::Elevated::Outcome::failed:
      return ExitCode::failed;
  }
  return ExitCode::failed;
}

ExitCode installInProgress(bool silent) {
  if (!silent) {
    tell(
        "Tarnel Setup is already installing on this computer. Wait until it has finished, then "
        "run it again if you need to.");
  }
  return ExitCode::installInProgress;
}

// stopped is the error of a run that a stop signal interrupted; success while none did.
base::Status stopped() {
  auto signal = platform::stopSignal();
  if (!signal) return {};
  return base::errorf("the install was interrupted by {}", *signal);
}

// installFromPayload is the install: a stop signal ends it with an error once whatever it was
// doing (unpacking, downloading, the script) has stopped.
base::Result<ExitCode> installFromPayload(base::Writer& out, base::Context& ctx) {
  auto file = platform::openOwnImage();
  if (!file) return file.error();
  auto size = file->size();
  if (!size) return size.error();
  auto archive = payload::carried(*file, *size);
  if (!archive) return archive.error();

  // Declared after `file`, so it goes before the file is closed.
  auto dir = platform::makePrivateDir(platform::tempDir(), "tarnel-setup-");
  if (!dir) return dir.error();
  Say say(out);
  say("tarnel: unpacking the install ...");
  auto unpacked = payload::extract(*archive, dir->path(), payload::unpackWorkers(), ctx);
  if (auto st = stopped(); !st) return st.error();
  if (!unpacked) return unpacked.error();

  auto extraEnv = fetchStableUnlessCarried(ctx, dir->path(), TARNEL_RELEASE_BASE_URL, say);
  if (auto st = stopped(); !st) return st.error();
  if (!extraEnv) return extraEnv.error();

  auto code = runScript(dir->path(), *extraEnv, out);
  // The script's exit code after a signal is the signal's doing, not the script's verdict.
  if (auto st = stopped(); !st) return st.error();
  return code;
}

// install is one install run writing all its text to `out`.
ExitCode install(base::Writer& out) {
  // The whole run, its last line included, finishes before a stop signal can end the process.
  base::Context ctx;
  platform::Interruption interruption(ctx);
  auto code = installFromPayload(out, ctx);
  if (code) return *code;
  Say say(out);
  say("tarnel: ERROR: {}", code.error());
  return ExitCode::failed;
}

}  // namespace

ExitCode run(const std::vector<std::string>& args) {
  std::vector<std::string> given(args.begin() + (args.empty() ? 0 : 1), args.end());
  std::optional<bool> silent = silentRun(given);
  if (!silent) return ExitCode::invalidParameter;
  if (!platform::isElevated()) return elevate(*silent, given);

  // Before the log: a second run would empty the log of the one that installs.
  auto lock = platform::lockInstall("tarnel-setup");
  if (!lock) return ExitCode::failed;
  if (!*lock) return installInProgress(*silent);
  const std::string path = logPath();
  auto log = platform::createLog(path);
  if (!log) return ExitCode::failed;

  ExitCode code = *silent ? install(*log) : installWindow(*log, path, {install, tell, restart});
  base::ignore(log->close());
  return code;
}

void tell(const std::string& text) {
  platform::messageBox("Tarnel Setup", text);
}

}  // namespace setup
