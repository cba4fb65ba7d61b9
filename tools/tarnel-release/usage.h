// The command line as the release engineer meets it: usage errors exit with 2 and say
// everything that is wrong at once; failures of the work itself exit with 1.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>

namespace release {

// exitUsage is the exit code of a command line the tool cannot run.
inline constexpr int exitUsage = 2;

// parseCommandLine parses argv into `app`, whose subcommands are registered. It returns nothing
// when a command is to run; otherwise it has printed help, the version or what is wrong, and
// returns the exit code with which the tool ends.
std::optional<int> parseCommandLine(CLI::App& app, int argc, char** argv);

}  // namespace release
