// prune: removes the versions that no target names. It reads the targets and removes holding
// the tree's lock, so that no writer points a target at a version while it goes.
#include <fmt/format.h>
#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/install/fetch.h"
#include "agent/install/manifest_json.h"
#include "agent/platform/platform.h"
#include "tools/tarnel-release/commands.h"
#include "tools/tarnel-release/release_tree.h"
#include "tools/tarnel-release/writing.h"

namespace release {
namespace {

namespace fs = std::filesystem;

// Deletes each version folder that no target manifest of its chain and platform names, or in a dry
// run only says which would go. addPrune binds the options and returns the callback; run builds
// the JSON report and calls prune, which asks unnamedVersions for the list and hands each folder
// to removeVersion. The list is read after the lock is taken and used before it is let go, so it
// still holds when the folders are removed. A dry run takes no lock and changes nothing.
struct PruneArgs {
  std::string out;
  bool dryRun = false;
  bool noWait = false;
  bool json = false;
};

// The walk below uses this at all three levels, so a chain, version, target or platform folder
// whose name starts with a dot is neither removed nor read.
std::vector<std::string> visible(const std::string& dir) {
  std::vector<std::string> names = folderNames(dir);
  std::erase_if(names, [](const std::string& n) { return n.starts_with('.'); });
  return names;
}

// unnamedVersions lists the version folders OUT/CHAIN/VERSION/PLATFORM, those that serve
// artifacts, whose version no target of that chain and platform names. A target's manifest
// that cannot be read fails it: what that target names cannot be told.
base::Result<std::vector<std::string>> unnamedVersions(const std::string& out) {
  std::vector<std::string> versions;
  // Holds folder paths, not version numbers, built by servedDir just as those in `versions` are,
  // so the two compare as plain strings. A manifest under tarnel/stable/windows-amd64 with version
  // 1.4.2 puts the path of tarnel/1.4.2/windows-amd64 here.
  std::set<std::string> named;
  for (const std::string& chain : visible(out)) {
    std::string chainDir = platform::joinPath(out, chain);
    for (const std::string& name : visible(chainDir)) {
      for (const std::string& plat : visible(platform::joinPath(chainDir, name))) {
        std::string dir = servedDir(out, chain, name, plat);
        // Artifacts mark a version folder. Its own manifest must not be read as a target's: it
        // names its own version, so every published version would count as named.
        if (!servedArtifacts(dir).empty()) {
          versions.push_back(dir);
          continue;
        }
        auto served = readSignedManifest(dir);
        if (!served) return served.error();
        if (!*served) continue;
        auto m = install::decodeManifest((*served)->bytes);
        if (!m) {
          return base::errorf(
              "{}/{}: {}: prune removes nothing while it cannot tell which version a target "
              "names",
              dir, install::manifestName, m.error());
        }
        named.insert(servedDir(out, chain, m->version, plat));
      }
    }
  }
  // Filtering waits for the end of the walk, since a version folder may be visited before the
  // target that names it.
  std::erase_if(versions, [&](const std::string& dir) { return named.contains(dir); });
  return versions;
}

// folderSize is the bytes of the files in `dir`.
uint64_t folderSize(const std::string& dir) {
  uint64_t total = 0;
  std::error_code ec;
  // Only files directly in the folder count; one that cannot be opened gives 0.
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) total += e.file_size(ec);
  }
  return total;
}

// removeVersion removes the version folder `dir`, and the version's own folder above it once
// it holds no other platform.
base::Status removeVersion(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return base::errorf("removing {}: {}", dir, ec.message());
  fs::path version = fs::path(dir).parent_path();
  // An error from here on is ignored: the version is gone already, and an empty folder left behind
  // does not fail the prune.
  if (fs::is_empty(version, ec)) fs::remove(version, ec);
  return {};
}

base::Status prune(const PruneArgs& a, const Lines& say, boost::json::object& report) {
  if (!platform::exists(a.out)) return base::errorf("{} does not exist", a.out);
  // Declared outside the block so that the lock lasts past the last removal.
  std::optional<HeldLock> lock;
  if (!a.dryRun) {
    auto held = lockTree(a.out, !a.noWait, say);
    if (!held) return held.error();
    lock.emplace(std::move(*held));
    // Failing to find the staging parent only skips this cleanup.
    if (auto parent = stagingParent(a.out, "")) removeStaleStaging(a.out, *parent, say);
  }
  auto unnamed = unnamedVersions(a.out);
  if (!unnamed) return unnamed.error();
  uint64_t freed = 0;
  boost::json::array removed;
  for (const std::string& dir : *unnamed) {
    // Measured first, because after the removal there is nothing left to measure.
    uint64_t size = folderSize(dir);
    if (!a.dryRun) {
      // The first failure ends the run; folders removed before it stay removed.
      if (auto st = removeVersion(dir); !st) return st;
    }
    say("{} {} ({}), which no target names", a.dryRun ? "would remove" : "removed", dir,
        sizeText(size));
    freed += size;
    removed.push_back({{"folder", dir}, {"size", size}});
  }
  report["removed"] = std::move(removed);
  report["bytes"] = freed;
  if (unnamed->empty()) {
    say("nothing to prune: a target names every version in {}", a.out);
  } else {
    say("{}{}, {} {}", a.dryRun ? "dry run: would have pruned " : "pruned ",
        counted(unnamed->size(), "version folder", "version folders"),
        a.dryRun ? "to free" : "freeing", sizeText(freed));
  }
  return {};
}

base::Status run(const PruneArgs& a) {
  boost::json::object report{{"out", a.out}, {"dry_run", a.dryRun}};
  // Lines is quiet when given true, so with --json only the object is printed, on failure too.
  base::Status st = prune(a, Lines(a.json), report);
  report["ok"] = static_cast<bool>(st);
  if (!st) report["error"] = st.error().message();
  if (a.json) printJson(report);
  return st;
}

}  // namespace

Command addPrune(CLI::App& app) {
  CLI::App* sub = app.add_subcommand("prune", "Remove the versions that no target names, in OUT");
  // Shared with the callback, because the options write into these fields when the command line is
  // parsed, after this function has returned.
  auto a = std::make_shared<PruneArgs>();
  sub->add_option("--out", a->out, "Root folder of the server's files")->required();
  sub->add_flag("--dry-run", a->dryRun, "Say what would be removed and remove nothing");
  sub->add_flag("--no-wait", a->noWait,
                "Fail at once, instead of waiting, while another writer changes OUT");
  sub->add_flag("--json", a->json, "Print one JSON object instead of lines");
  sub->footer(
      "Removes every OUT/CHAIN/VERSION/PLATFORM folder whose version no target of that chain "
      "and platform names, as the targets' manifests say; a version a target names is never "
      "removed, and nothing is removed while a target's manifest cannot be read. promote needs "
      "a version's folder, so prune only what no target will go back to.\n\nExample:\n"
      "  tarnel-release prune --out site --dry-run");
  return {sub, [a] {
            auto st = run(*a);
            if (!st) return base::Status(base::errorf("prune: {}", st.error()));
            return st;
          }};
}

}  // namespace release
