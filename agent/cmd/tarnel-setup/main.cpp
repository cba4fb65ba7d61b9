// Tarnel Setup's entry. One run, from the command line to the exit code:
//  - run (run.cpp) checks the arguments ("/S" alone makes the run silent), relaunches the program
//    elevated when it is not and passes that copy's exit code back; the elevated copy takes the
//    machine's one-install lock and opens the log in the temporary directory.
//  - runInstall (install_run.cpp) opens the payload carried at the end of the program file,
//    unpacks it into a private directory, has fetchStableUnlessCarried (online.cpp) fetch and
//    verify the stable release's script when the payload carries only the release key, and runs
//    install.ps1 with PowerShell, all output going to the log.
//  - Silent runs call runInstall directly; windowed ones call installWindow (window.cpp), which
//    runs it behind the task dialog, shows the script's lines as stages (pages.cpp) and ends on
//    the success, restart or failure page.
// The exit code is the script's own, or 1 when the setup failed, 87 for an unknown argument, 1223
// when the elevation prompt was declined and 1618 while another install runs.
#include "agent/cmd/tarnel-setup/build_info.h"
#include "agent/cmd/tarnel-setup/setup.h"
#include "agent/platform/platform.h"

namespace {

// buildInfo is never read by the program itself; it stays in the program file so that
// `tarnel-release inspect` can tell which version and release server a setup was built for.
[[gnu::used]] constexpr auto buildInfo =
    setup::buildRecord(TARNEL_VERSION, TARNEL_RELEASE_BASE_URL);

}  // namespace

int main() {
  platform::init();
  return static_cast<int>(setup::run(platform::arguments()));
}
