#include "tools/tarnel-release/usage.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tarnel-release/shared.h"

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

// editDistance counts the insertions, deletions, substitutions and swaps of neighbouring
// characters that make `a` into `b`.
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    for (size_t j = 1; j <= b.size(); j++) {
      size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// longNames are the long options `sub` takes, its option groups' included: "--keyring".
std::vector<std::string> longNames(const CLI::App& sub) {
  std::vector<std::string> names;
  std::vector<const CLI::App*> from{&sub};
  for (const CLI::App* group :
       sub.get_subcommands([](const CLI::App* g) { return g->get_name().empty(); })) {
    from.push_back(group);
  }
  for (const CLI::App* app : from) {
    for (const CLI::Option* opt : app->get_options()) {
      for (const std::string& name : opt->get_lnames()) names.push_back("--" + name);
    }
  }
  return names;
}

// closest is the option of `names` that `given` most likely misspells, when one is near enough:
// two slips at most, or the start of only that option.
std::optional<std::string> closest(std::string_view given, const std::vector<std::string>& names) {
  constexpr size_t mostSlips = 2;
  std::optional<std::string> best;
  size_t bestDistance = mostSlips + 1;
  size_t starts = 0;
  std::optional<std::string> started;
  for (const std::string& name : names) {
    if (size_t d = editDistance(given, name); d < bestDistance) {
      best = name;
      bestDistance = d;
    }
    if (name.starts_with(given)) {
      starts++;
      started = name;
    }
  }
  if (best) return best;
  return starts == 1 ? started : std::nullopt;
}

// Unknown is an option that no command given takes, and the option it most likely misspells.
struct Unknown {
  std::string option;
  std::optional<std::string> closest;
};

// unknownOptions are the options on the command line that no command of `chosen`, the commands
// given from the tool down, takes.
std::vector<Unknown> unknownOptions(const std::vector<const CLI::App*>& chosen, int argc,
                                    char** argv) {
  std::vector<Unknown> unknown;
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    // A word that is no option, or a negative number given as a value.
    if (arg.size() < 2 || arg[0] != '-' || (arg[1] >= '0' && arg[1] <= '9')) continue;
    std::string name(arg.substr(0, arg.find('=')));
    if (std::any_of(chosen.begin(), chosen.end(), [&](const CLI::App* app) {
          return app->get_option_no_throw(name) != nullptr;
        })) {
      continue;
    }
    unknown.push_back({name, closest(name, longNames(*chosen.back()))});
  }
  return unknown;
}

// wantsJson reports whether the command line asks for JSON, so that even a usage error is one
// JSON object on standard output.
bool wantsJson(int argc, char** argv) {
  for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; i++) {
    if (std::string_view(argv[i]) == "--json") return true;
  }
  return false;
}

// reportUsage prints each of `problems` of the command `name` on standard error, and under
// --json the whole as one JSON object on standard output.
void reportUsage(const std::string& name, const std::vector<std::string>& problems,
                 const std::vector<Unknown>& unknown, const std::vector<std::string>& missing,
                 int argc, char** argv) {
  for (const std::string& problem : problems) fmt::print(stderr, "{}: {}\n", name, problem);
  fmt::print(stderr, "{} --help says how to call it\n", name);
  if (wantsJson(argc, argv)) {
    boost::json::array options;
    for (const Unknown& u : unknown) {
      options.push_back({{"option", u.option},
                         {"closest", u.closest ? boost::json::value(*u.closest) : nullptr}});
    }
    printJson({{"ok", false},
               {"usage_error", true},
               {"command", name},
               {"problems", boost::json::array(problems.begin(), problems.end())},
               {"unknown_options", std::move(options)},
               {"missing", boost::json::array(missing.begin(), missing.end())}});
  }
}

// unknownCommand reports a first argument that names no command, before CLI11 reads it as a
// stray argument.
bool unknownCommand(const CLI::App& app, int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') return false;
  std::string name = argv[1];
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() == name) return false;
  }
  std::string list = commandList(app);
  list.pop_back();
  reportUsage("tarnel-release",
              {fmt::format("unknown command \"{}\"; the commands are:\n{}", name, list)}, {}, {},
              argc, argv);
  return true;
}

int usageError(const CLI::App& app, const CLI::ParseError& e, int argc, char** argv) {
  // The commands chosen, as in "keyring add", and their name.
  std::vector<const CLI::App*> chosen{&app};
  std::string name = "tarnel-release";
  while (!chosen.back()->get_subcommands().empty()) {
    chosen.push_back(chosen.back()->get_subcommands().front());
    name += " " + chosen.back()->get_name();
  }
  const CLI::App* sub = chosen.back();
  // A misspelt option is often why a required one is missing, so it is named first.
  std::vector<Unknown> unknown = unknownOptions(chosen, argc, argv);
  std::vector<std::string> problems;
  for (const Unknown& u : unknown) {
    problems.push_back(
        u.closest ? fmt::format("unknown option {} (did you mean {}?)", u.option, *u.closest)
                  : "unknown option " + u.option);
  }
  bool required = dynamic_cast<const CLI::RequiredError*>(&e) != nullptr;
  std::vector<std::string> missing = required ? missingOptions(*sub) : std::vector<std::string>{};
  if (!missing.empty()) {
    problems.push_back(fmt::format("missing {}", fmt::join(missing, ", ")));
  } else if (required && sub->get_require_subcommand_min() > 0) {
    problems.push_back("give a command; the commands are:\n" + commandList(*sub));
    problems.back().pop_back();
  } else if (unknown.empty() || dynamic_cast<const CLI::ExtrasError*>(&e) == nullptr) {
    problems.push_back(e.what());
  }
  reportUsage(name, problems, unknown, missing, argc, argv);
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
    return usageError(app, e, argc, argv);
  }
  return std::nullopt;
}

}  // namespace release
