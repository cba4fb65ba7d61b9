#include "tools/tarnel-release/usage.h"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace release {

namespace {

std::string commandList(const CLI::App& app) {
  std::string list;
  for (const CLI::App* sub :
       app.get_subcommands([](const CLI::App* sub) { return !sub->get_name().empty(); })) {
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

// missingOptions lists every required option of `sub` that the command line left out, and
// for a group of which one option is required, the group's options joined by "or".
std::vector<std::string> missingOptions(const CLI::App& sub) {
  std::vector<std::string> missing;
  for (const CLI::Option* opt : sub.get_options()) {
    if (opt->get_required() && opt->count() == 0) missing.push_back(opt->get_name(false, true));
  }
  for (const CLI::App* group : sub.get_subcommands([](const CLI::App* g) {
         return g->get_name().empty() && g->get_require_option_min() > 0;
       })) {
    std::vector<std::string> names;
    size_t given = 0;
    for (const CLI::Option* opt : group->get_options()) {
      if (opt == group->get_help_ptr()) continue;
      names.push_back(opt->get_name(false, true));
      given += opt->count();
    }
    if (given == 0) missing.push_back(fmt::format("{}", fmt::join(names, " or ")));
  }
  return missing;
}

int usageError(const CLI::App& app, const CLI::ParseError& e) {
  // The innermost command chosen, as in "keyring add", and its name.
  const CLI::App* sub = &app;
  std::string name = "tarnel-release";
  while (!sub->get_subcommands().empty()) {
    sub = sub->get_subcommands().front();
    name += " " + sub->get_name();
  }
  bool required = dynamic_cast<const CLI::RequiredError*>(&e) != nullptr;
  std::vector<std::string> missing = missingOptions(*sub);
  if (required && !missing.empty()) {
    fmt::print(stderr, "{}: missing {}\n", name, fmt::join(missing, ", "));
  } else if (required && sub->get_require_subcommand_min() > 0) {
    fmt::print(stderr, "{}: give a command; the commands are:\n{}", name, commandList(*sub));
  } else {
    fmt::print(stderr, "{}: {}\n", name, e.what());
  }
  fmt::print(stderr, "{} --help says how to call it\n", name);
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
