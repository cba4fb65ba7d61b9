// The release tool's commands. Each command lives in its own file: it adds its subcommand to
// the application and hands back what runs when that subcommand was given.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>

#include "agent/base/error.h"

namespace release {

// Command is one registered subcommand and the work it does once its options are parsed.
struct Command {
  CLI::App* app;
  std::function<base::Status()> run;
};

// addKeygen registers `keygen DIR`: a new release key pair.
Command addKeygen(CLI::App& app);
// addSign registers `sign KEY FILE`: FILE's detached signature into FILE.sig.
Command addSign(CLI::App& app);
// addPublish registers `publish`: a signed release laid out for a static HTTPS server.
Command addPublish(CLI::App& app);
// addPromote registers `promote`: a target pointed at a version published before.
Command addPromote(CLI::App& app);
// addPrune registers `prune`: the versions that no target names, removed.
Command addPrune(CLI::App& app);
// addList registers `list`: the targets and versions of a release tree.
Command addList(CLI::App& app);
// addInspect registers `inspect SETUP`: what a setup carries.
Command addInspect(CLI::App& app);
// addKeyring registers `keyring add|list`: keyrings for a key rotation, and their keys.
Command addKeyring(CLI::App& app);
// addVerify registers `verify`: a published release checked as a setup would check it.
Command addVerify(CLI::App& app);
// addSync registers `sync`: a release tree copied to cloud storage with rclone, in safe order.
Command addSync(CLI::App& app);
// addPack registers `pack`: a setup made of the setup program and an appended payload.
Command addPack(CLI::App& app);

}  // namespace release
