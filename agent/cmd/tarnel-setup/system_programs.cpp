/*
 * Both programs are started by full path under the Windows directory, so no search path decides
 * which file runs. The script's run reports back an exit code or an error, while the restart
 * reports nothing to its caller.
 */
#include "agent/cmd/tarnel-setup/system_programs.h"

#include <initializer_list>
#include <string_view>

#include "agent/cmd/tarnel-setup/environment.h"
#include "agent/platform/platform.h"

namespace setup {

namespace {

// systemProgram is a program under the Windows directory.
base::Result<std::string> systemProgram(std::initializer_list<std::string_view> elements) {
  auto path = platform::windowsDirectory();
  if (!path) return path.error();
  // Joins in place: C:\Windows with "System32" and "shutdown.exe" becomes
  // C:\Windows\System32\shutdown.exe.
  for (std::string_view e : elements) *path = platform::joinPath(*path, e);
  return path;
}

}  // namespace

base::Result<ExitCode> runScript(const std::string& dir, const std::vector<std::string>& extraEnv,
                                 base::Writer& out) {
  auto powershell = systemProgram({"System32", "WindowsPowerShell", "v1.0", "powershell.exe"});
  if (!powershell) return powershell.error();
  // PowerShell hands everything after the -File path to the script, so -NoRestart must stay last
  // and PowerShell's own options before -File.
  platform::Command script{
      *powershell,
      {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", platform::joinPath(dir, "install.ps1"),
       "-NoRestart"},
      mergeEnvironment(scriptBase(platform::environment(), platform::machineEnv("PSModulePath")),
                       extraEnv),
      true,
  };
  auto exited = platform::runProcess(script, out);
  if (!exited) return exited.error();
  // The script's own failure code says more than a failure to pass on its output.
  if (exited->code != 0 || exited->output) return ExitCode{exited->code};
  // Reached only with exit code 0 and failed output; code 1 with failed output has already
  // returned 1.
  return exited->output.error();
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
