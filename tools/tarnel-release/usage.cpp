#include "tools/tarnel-release/usage.h"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace release {

namespace {

std::string commandList(const CLI::App& app) {
  std::string list;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    list += fmt::format("  {:<9} {}\n", sub->get_name(), sub->get_description());
  }
  return list;
}

// unknownCommand reports a first argument that names no command, before CLI11 reads it as a
// stray argument.
bool unknownCommand(const CLI::App& app, int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') return false;
  std::string name = argv[1];
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() == name) return false;
  }
  fmt::print(stderr, "tarnel-release: unknown command \"{}\"; the commands are:\n{}", name,
             commandList(app));
  return true;
}

// missingOptions lists every required option of `sub` that the command line left out.
std::vector<std::string> missingOptions(const CLI::App& sub) {
  std::vector<std::string> missing;
  for (const CLI::Option* opt : sub.get_options()) {
    if (opt->get_required() && opt->count() == 0) missing.push_back(opt->get_name(false, true));
  }
  return missing;
}

int usageError(const CLI::App& app, const CLI::ParseError& e) {
  std::vector<CLI::App*> chosen = app.get_subcommands();
  if (chosen.empty()) {
    bool none = dynamic_cast<const CLI::RequiredError*>(&e) != nullptr;
    fmt::print(stderr, "tarnel-release: {}; the commands are:\n{}",
               none ? "give a command" : e.what(), commandList(app));
    return exitUsage;
  }
  const CLI::App& sub = *chosen.front();
  std::vector<std::string> missing = missingOptions(sub);
  if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && !missing.empty()) {
    fmt::print(stderr, "tarnel-release {}: missing {}\n", sub.get_name(), fmt::join(missing, ", "));
  } else {
    fmt::print(stderr, "tarnel-release {}: {}\n", sub.get_name(), e.what());
  }
  fmt::print(stderr, "tarnel-release {} --help says how to call it\n", sub.get_name());
  return exitUsage;
}

}  // namespace

std::optional<int> parseCommandLine(CLI::App& app, int argc, char** argv) {
  if (unknownCommand(app, argc, argv)) return exitUsage;
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);  // help or the version, printed
  } catch (const CLI::ParseError& e) {
    return usageError(app, e);
  }
  return std::nullopt;
}

}  // namespace release
