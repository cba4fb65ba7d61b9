// The program's entry: everything happens in run, whose result is the exit code.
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
