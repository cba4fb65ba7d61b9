// Tarnel Setup's entry. run (run.cpp) holds the program's steps in order, from the command line
// to the exit code:
//  - the arguments ("/S" alone makes the run silent); a copy without administrator rights
//    relaunches the program elevated and passes that copy's exit code back;
//  - the machine's one-install lock, and the log in the temporary directory;
//  - the install: open the payload carried at the end of the program file, unpack it into a
//    private directory, fetch and verify the stable release's script when the payload carries
//    only the release key (online.cpp), and run install.ps1 with PowerShell
//    (system_programs.cpp), all output going to the log;
//  - silent runs do the install directly; windowed ones hand it to installWindow (window.cpp),
//    which runs it behind the task dialog, shows the script's lines as stages (pages.cpp) and
//    ends on the success, restart or failure page.
// The exit code (exit_code.h) is the script's own, or one of the setup's when it failed.
#include "agent/cmd/tarnel-setup/build_info.h"
#include "agent/cmd/tarnel-setup/run.h"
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
