// tarnel-release: the release engineer's tool. Each subcommand is registered from its own file.
#include <fmt/core.h>

#include <cstdio>
#include <vector>

#include "tools/tarnel-release/commands.h"
#include "tools/tarnel-release/usage.h"

#ifndef TARNEL_VERSION
#error "TARNEL_VERSION must be set by the build"
#endif

int main(int argc, char** argv) {
  CLI::App app{"tarnel-release: make the release key, sign and publish releases, pack setups."};
  app.require_subcommand(1);
  app.set_version_flag("--version", "tarnel-release " TARNEL_VERSION);
  std::vector<release::Command> commands = {
      release::addKeygen(app),  release::addSign(app),   release::addPublish(app),
      release::addPromote(app), release::addPrune(app),  release::addList(app),
      release::addPack(app),    release::addVerify(app), release::addInspect(app),
      release::addKeyring(app), release::addSync(app)};
  if (auto code = release::parseCommandLine(app, argc, argv)) return *code;
  for (const release::Command& command : commands) {
    if (!*command.app) continue;
    if (auto st = command.run(); !st) {
      std::fflush(stdout);  // what the command said comes before why it failed
      fmt::print(stderr, "tarnel-release: {}\n", st.error());
      return 1;
    }
  }
  return 0;
}
