// One install run: unpack the carried payload, make sure the script is there, run it.
#include "agent/cmd/tarnel-setup/setup.h"

#include <fmt/format.h>

#include "agent/cmd/tarnel-setup/environment.h"
#include "agent/payload/payload.h"
#include "agent/platform/platform.h"

#ifndef TARNEL_RELEASE_BASE_URL
#error "TARNEL_RELEASE_BASE_URL must be set by the build"
#endif

namespace setup {

namespace {

// systemProgram is a program under the Windows directory.
base::Result<std::string> systemProgram(std::initializer_list<std::string_view> elements) {
  auto path = platform::windowsDirectory();
  if (!path) return path.error();
  for (std::string_view e : elements) *path = platform::joinPath(*path, e);
  return path;
}

// stopped is the error of a run that a stop signal interrupted; success while none did.
base::Status stopped() {
  auto signal = platform::stopSignal();
  if (!signal) return {};
  return base::errorf("the install was interrupted by {}", *signal);
}

// runFromPayload runs the install; a stop signal ends it with an error once whatever it was
// doing (unpacking, downloading, the script) has stopped.
base::Result<uint32_t> runFromPayload(base::Writer& out, base::Context& ctx) {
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
  auto extra = fetchStableUnlessCarried(ctx, dir->path(), TARNEL_RELEASE_BASE_URL, say);
  if (auto st = stopped(); !st) return st.error();
  if (!extra) return extra.error();

  auto powershell = systemProgram({"System32", "WindowsPowerShell", "v1.0", "powershell.exe"});
  if (!powershell) return powershell.error();
  platform::Command script{
      *powershell,
      {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
       platform::joinPath(dir->path(), "install.ps1"), "-NoRestart"},
      mergeEnvironment(scriptBase(platform::environment(), platform::machineEnv("PSModulePath")),
                       *extra),
      true,
  };
  auto exited = platform::runProcess(script, out);
  // The script's exit code after a signal is the signal's doing, not the script's verdict.
  if (auto st = stopped(); !st) return st.error();
  if (!exited) return exited.error();
  // The script's own failure code says more than a failure to pass on its output.
  if (exited->code != 0 || exited->output) return exited->code;
  return exited->output.error();
}

}  // namespace

void Say::line(std::string text) {
  text += '\n';
  base::ignore(out_.write(text));
}

uint32_t runInstall(base::Writer& out) {
  // The whole run, its last line included, finishes before a stop signal can end the process.
  base::Context ctx;
  platform::Interruption interruption(ctx);
  auto code = runFromPayload(out, ctx);
  if (code) return *code;
  Say say(out);
  say("tarnel: ERROR: {}", code.error());
  return 1;
}

void restart() {
  auto shutdown = systemProgram({"System32", "shutdown.exe"});
  if (!shutdown) return;
  platform::runQuietly({
      *shutdown,
      {"/r", "/t", "5", "/c", "Tarnel: restarting once to finish the install"},
      platform::environment(),
      false,
  });
}

}  // namespace setup
