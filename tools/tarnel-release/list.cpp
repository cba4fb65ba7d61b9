// list: what a release tree holds, read from the tree alone: each target and the version it
// names, each version and the targets naming it, with the key that signed each manifest.
#include <fmt/format.h>
#include <boost/json.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "agent/install/manifest.h"
#include "agent/install/manifest_json.h"
#include "agent/platform/platform.h"
#include "agent/selfupdate/keyring.h"
#include "tools/tarnel-release/commands.h"
#include "tools/tarnel-release/keys.h"
#include "tools/tarnel-release/release_tree.h"
#include "tools/tarnel-release/target.h"

namespace release {
namespace {

struct ListArgs {
  std::string out;
  bool json = false;
};

// Listed is one folder OUT/CHAIN/NAME/PLATFORM that holds a release.
struct Listed {
  std::string chain, platform, name;
  bool target = false;                 // a target's manifest, else a version's artifacts
  std::string version;                 // as its manifest names it; "" without one
  std::vector<std::string> artifacts;  // as its manifest lists them, else as served
  std::string key;                     // the fingerprint of the key that signed its manifest
  std::string problem;                 // why there is none
  bool broken = false;                 // a manifest is there, and a setup would refuse it
  std::vector<std::string> namedBy;    // of a version: the targets naming it
};

// readManifest fills in what the manifest in `dir` says, when there is one that decodes, and
// checks its signature under the key it records.
void readManifest(const std::string& dir, Listed& l) {
  auto served = readSignedManifest(dir);
  if (!served || !*served) {
    l.problem = served ? "no manifest" : served.error().message();
    l.broken = !served;
    return;
  }
  auto m = install::decodeManifest((*served)->bytes);
  if (!m) {
    l.problem = m.error().message();
    l.broken = true;
    return;
  }
  l.version = m->version;
  l.artifacts.clear();
  for (const install::Entry& e : m->artifacts) l.artifacts.push_back(e.name);
  auto key = recordedKey((*served)->bytes);
  if (!key) {
    l.problem = "records no signing key";
  } else if (!selfupdate::Keyring({*key}).verify((*served)->bytes, (*served)->sig)) {
    l.problem = fmt::format(
        "its signature is invalid: it does not verify under the key the manifest records ({}); "
        "the manifest or its signature was changed after signing",
        fingerprint(*key));
    l.broken = true;
  } else {
    l.key = fingerprint(*key);
  }
}

std::vector<std::string> visible(const std::string& dir) {
  std::vector<std::string> names = folderNames(dir);
  std::erase_if(names, [](const std::string& n) { return n.starts_with('.'); });
  return names;
}

std::vector<Listed> listTree(const std::string& out) {
  std::vector<Listed> all;
  for (const std::string& chain : visible(out)) {
    std::string chainDir = platform::joinPath(out, chain);
    for (const std::string& name : visible(chainDir)) {
      std::string nameDir = platform::joinPath(chainDir, name);
      for (const std::string& plat : visible(nameDir)) {
        std::string dir = platform::joinPath(nameDir, plat);
        Listed l;
        l.chain = chain;
        l.platform = plat;
        l.name = name;
        l.artifacts = servedArtifacts(dir);
        l.target = l.artifacts.empty();
        if (l.target && !platform::exists(platform::joinPath(dir, install::manifestName))) continue;
        readManifest(dir, l);
        all.push_back(std::move(l));
      }
    }
  }
  return all;
}

void linkTargets(std::vector<Listed>& all) {
  for (Listed& v : all) {
    if (v.target) continue;
    for (const Listed& t : all) {
      if (t.target && t.chain == v.chain && t.platform == v.platform && t.version == v.name) {
        v.namedBy.push_back(t.name);
      }
    }
  }
  std::stable_sort(all.begin(), all.end(), [](const Listed& a, const Listed& b) {
    return std::tie(a.chain, a.platform, b.target) < std::tie(b.chain, b.platform, a.target);
  });
}

std::string signing(const Listed& l) {
  return l.key.empty() ? l.problem : "signed by " + l.key;
}

void printListed(const std::vector<Listed>& all) {
  std::string group;
  for (const Listed& l : all) {
    if (std::string g = l.chain + " " + l.platform; g != group) {
      fmt::print("{}\n", g);
      group = g;
    }
    if (l.target) {
      fmt::print("  target  {} -> {} ({}), {}\n", l.name, l.version.empty() ? "?" : l.version,
                 fmt::join(l.artifacts, ", "), signing(l));
    } else {
      fmt::print("  version {} ({}), {}{}\n", l.name, fmt::join(l.artifacts, ", "), signing(l),
                 l.namedBy.empty() ? "" : fmt::format("; named by {}", fmt::join(l.namedBy, ", ")));
    }
  }
}

boost::json::value jsonOf(const std::vector<Listed>& all) {
  auto array = [](const std::vector<std::string>& v) {
    return boost::json::array(v.begin(), v.end());
  };
  boost::json::array targets, versions;
  for (const Listed& l : all) {
    boost::json::object o{
        {"chain", l.chain},
        {"platform", l.platform},
        {"name", l.name},
        {"artifacts", array(l.artifacts)},
        {"signing_key", l.key.empty() ? boost::json::value(nullptr) : boost::json::value(l.key)}};
    if (!l.problem.empty()) o["problem"] = l.problem;
    if (l.target) {
      o["version"] = l.version;
      targets.push_back(std::move(o));
    } else {
      o["named_by"] = array(l.namedBy);
      versions.push_back(std::move(o));
    }
  }
  return {{"targets", std::move(targets)}, {"versions", std::move(versions)}};
}

// checkBroken fails when a manifest of the tree is one that setups refuse.
base::Status checkBroken(const std::vector<Listed>& all) {
  std::vector<std::string> broken;
  for (const Listed& l : all) {
    if (l.broken) broken.push_back(install::releaseDir(l.chain, l.name, l.platform));
  }
  if (broken.empty()) return {};
  return base::errorf("setups refuse the manifest of {} (above); publish or promote anew",
                      fmt::join(broken, ", "));
}

base::Status list(const ListArgs& a) {
  if (!platform::exists(a.out)) return base::errorf("{} does not exist", a.out);
  std::vector<Listed> all = listTree(a.out);
  linkTargets(all);
  if (a.json) {
    printJson(jsonOf(all));
  } else if (all.empty()) {
    fmt::print("{} holds no release\n", a.out);
  } else {
    printListed(all);
  }
  return checkBroken(all);
}

}  // namespace

Command addList(CLI::App& app) {
  CLI::App* sub = app.add_subcommand("list", "List the targets and versions of a release tree");
  auto a = std::make_shared<ListArgs>();
  sub->add_option("--out", a->out, "The release tree that publish wrote")
      ->type_name("SITE")
      ->required();
  sub->add_flag("--json", a->json, "Print one JSON object instead of lines");
  sub->footer(
      "For each chain and platform: every target, the version it names and its artifacts; "
      "every version, its artifacts and the targets naming it; and the fingerprint of the key "
      "that signed each manifest, as keyring list prints them. verify checks a target.\n\n"
      "Example:\n  tarnel-release list --out site");
  return {sub, [a] {
            auto st = list(*a);
            if (!st) return base::Status(base::errorf("list: {}", st.error()));
            return st;
          }};
}

}  // namespace release
