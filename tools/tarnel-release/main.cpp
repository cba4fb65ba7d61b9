// tarnel-release: the release engineer's tool. Each subcommand is registered from its own file.
#include <fmt/core.h>

#include <vector>

#include "tools/tarnel-release/commands.h"

int main(int argc, char** argv) {
  CLI::App app{"tarnel-release: make the release key, sign and publish releases, pack setups."};
  app.require_subcommand(1);
  std::vector<release::Command> commands = {release::addKeygen(app), release::addSign(app),
                                            release::addPublish(app), release::addPack(app)};
  CLI11_PARSE(app, argc, argv);
  for (const release::Command& command : commands) {
    if (!*command.app) continue;
    if (auto st = command.run(); !st) {
      fmt::print(stderr, "tarnel-release: {}\n", st.error());
      return 1;
    }
  }
  return 0;
}
