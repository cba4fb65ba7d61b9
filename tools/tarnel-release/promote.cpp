// promote: points a target at a version published before, from what the server serves alone.
// The version's own signed manifest says what it serves; every artifact is checked against it
// with the setup's own code before the target's manifest is signed anew.
#include <fmt/core.h>
#include <boost/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "agent/install/fetch.h"
#include "agent/platform/platform.h"
#include "tools/tarnel-release/commands.h"
#include "tools/tarnel-release/release_tree.h"
#include "tools/tarnel-release/target.h"
#include "tools/tarnel-release/writing.h"

namespace release {
namespace {

struct PromoteArgs {
  TargetSpec spec;
  std::string key, keyring, staging;
  Allowed allowed;
  bool dryRun = false;
  bool noWait = false;
  bool json = false;
};

// Published is a version's own manifest, as decoded and as served.
struct Published {
  install::Manifest manifest;
  std::string record;
};

// versionManifest reads the version's own manifest, as a setup carrying the keyring would.
base::Result<Published> versionManifest(const TargetSpec& spec, const Signer& signer) {
  std::string dir = servedDir(spec.out, spec.chain, spec.version, spec.platform);
  if (!platform::exists(dir)) {
    return base::errorf("{} is not published: {} does not exist", spec.version, dir);
  }
  auto served = readSignedManifest(dir);
  if (!served) return served.error();
  if (!*served) {
    return base::errorf(
        "{} holds no {}: promote takes a version that publish wrote, with its own signed "
        "manifest; publish {} to {} instead",
        dir, install::manifestName, spec.version, spec.target);
  }
  auto m = install::checkManifest(&signer.keyring, spec.chain, spec.platform, (*served)->bytes,
                                  (*served)->sig);
  if (!m) {
    return base::errorf("{}'s manifest does not verify under {}: {}", spec.version,
                        signer.keyringPath, m.error());
  }
  if (m->version != spec.version) {
    return base::errorf("{}/{} names version {}, not {}", dir, install::manifestName, m->version,
                        spec.version);
  }
  return Published{std::move(*m), std::move((*served)->bytes)};
}

std::vector<std::string> namesOf(const std::vector<install::Entry>& entries) {
  std::vector<std::string> names;
  for (const install::Entry& e : entries) names.push_back(e.name);
  return names;
}

// checkServed checks every artifact of the version as a setup would, printing each check.
base::Status checkServed(const TargetSpec& spec, const Signer& signer, const Lines& say) {
  ReleaseAt at{spec.out, "", spec.chain, spec.platform, spec.version};
  Verified v = verifyRelease(signer.keyring, at, [&](const Check& c) {
    say("{:<5} {}: {}", c.ok ? "ok" : "FAIL", c.what, c.detail);
  });
  if (v.ok()) return {};
  return base::errorf("{} as served fails its own manifest (above): publish it again",
                      spec.version);
}

// place points the target at the version, holding the tree's lock. What the checks read of
// the tree is read again first, as the last writer left it, so that the summary is never stale.
base::Status place(const PromoteArgs& a, const Signer& signer, const Published& version,
                   const std::string& pair, const std::string& parent, const Lines& say,
                   boost::json::object& report) {
  const TargetSpec& spec = a.spec;
  auto lock = lockTree(spec.out, !a.noWait, say);
  if (!lock) return lock.error();
  removeStaleStaging(spec.out, parent, say);
  std::string dir = servedDir(spec.out, spec.chain, spec.version, spec.platform);
  if (auto st = checkVersionUnchanged(dir, version.record, spec.version); !st) return st;
  auto current = readCurrent(spec, signer);
  if (!current) return current.error();
  auto st =
      checkTransition(*current, spec, signer, namesOf(version.manifest.artifacts), a.allowed, say);
  if (!st) return st;
  Changes changes = changesOf(*current, version.manifest.artifacts);
  printChanges(spec, changes, say);
  report["changes"] = jsonOf(changes);
  return placeTarget(spec, pair, say);
}

base::Status promote(const PromoteArgs& a, const Lines& say, boost::json::object& report) {
  const TargetSpec& spec = a.spec;
  if (auto st = checkNames(spec); !st) return st;
  auto parent = stagingParent(spec.out, a.staging);
  if (!parent) return parent.error();
  auto signer = loadSigner(a.key, a.keyring);
  if (!signer) return signer.error();
  auto version = versionManifest(spec, *signer);
  if (!version) return version.error();
  const std::vector<install::Entry>& entries = version->manifest.artifacts;
  auto current = readCurrent(spec, *signer);
  if (!current) return current.error();
  // Checked again holding the tree's lock, which says what it allows.
  Lines quiet(true);
  auto st =
      checkTransition(*current, spec, *signer, namesOf(entries), a.allowed, a.dryRun ? say : quiet);
  if (!st) return st;
  if (auto served = checkServed(spec, *signer, say); !served) return served;
  if (a.dryRun) {
    Changes changes = changesOf(*current, entries);
    printChanges(spec, changes, say);
    report["changes"] = jsonOf(changes);
    say("dry run: nothing written; {} would name {}",
        servedDir(spec.out, spec.chain, spec.target, spec.platform), spec.version);
    return {};
  }
  auto staging = makeStaging(spec.out, *parent);
  if (!staging) return staging.error();
  std::string pair = platform::joinPath(staging->path(), "target");
  auto staged = stageSigned(*signer, manifestText(spec, entries, signer->pub), pair);
  if (!staged) return staged;
  if (auto placed = place(a, *signer, *version, pair, *parent, say, report); !placed) return placed;
  Verified verified = verifyPlaced(spec, *signer, say);
  report["verified"] = verified.ok();
  if (!verified.ok()) return base::errorf("what was promoted fails verification (above)");
  say("promoted {} {} {} to {}, verified", spec.chain, spec.platform, spec.version, spec.target);
  return {};
}

base::Status run(const PromoteArgs& a) {
  boost::json::object report{{"chain", a.spec.chain},
                             {"platform", a.spec.platform},
                             {"version", a.spec.version},
                             {"target", a.spec.target},
                             {"dry_run", a.dryRun}};
  base::Status st = promote(a, Lines(a.json), report);
  report["ok"] = static_cast<bool>(st);
  if (!st) report["error"] = st.error().message();
  if (a.json) printJson(report);
  return st;
}

void addOptions(CLI::App* sub, PromoteArgs& a) {
  sub->add_option("--chain", a.spec.chain, "Release chain, such as tarnel")->required();
  sub->add_option("--platform", a.spec.platform, "Platform, such as windows-amd64")->required();
  sub->add_option("--version", a.spec.version, "A version published before, such as 1.4.2")
      ->required();
  sub->add_option("--target", a.spec.target, "Release target to point at it, such as stable")
      ->required();
  sub->add_option("--key", a.key, "The private release key (release.key from keygen)")->required();
  sub->add_option("--keyring", a.keyring, "The keyring.pem that setups carry")->required();
  sub->add_option("--out", a.spec.out, "Root folder of the server's files")->required();
  sub->add_option("--staging", a.staging,
                  "Folder to make the manifest in, on OUT's file system (default: beside OUT)")
      ->type_name("DIR");
  sub->add_flag("--allow-new-key", a.allowed.newKey,
                "Promote although another key, or one KEYRING lacks, signed the target");
  sub->add_flag("--allow-downgrade", a.allowed.downgrade,
                "Point the target at a version older than the one it names");
  sub->add_flag("--allow-removal", a.allowed.removal, "Drop artifacts that the target lists now");
  sub->add_flag("--atomic-link", a.spec.atomicLink,
                "Swap the target's folder, with both files, through a symbolic link");
  sub->add_flag("--dry-run", a.dryRun, "Check everything and say what would change");
  sub->add_flag("--no-wait", a.noWait,
                "Fail at once, instead of waiting, while another writer changes OUT");
  sub->add_flag("--json", a.json, "Print one JSON object instead of lines");
}

}  // namespace

Command addPromote(CLI::App& app) {
  CLI::App* sub =
      app.add_subcommand("promote", "Point a target at a version published before, in OUT");
  auto a = std::make_shared<PromoteArgs>();
  addOptions(sub, *a);
  sub->footer(
      "Reads OUT/CHAIN/VERSION/PLATFORM/manifest.json, the version's own manifest that publish "
      "wrote, checks it under KEYRING and every artifact it lists as a setup would, then writes "
      "the target's manifest.json and manifest.json.sig naming the same artifacts, and checks "
      "the target as verify does. No original file is needed. Refused as publish refuses them: "
      "a key KEYRING does not hold, a target signed by another key (--allow-new-key), an older "
      "version (--allow-downgrade), an artifact the target lists now left out "
      "(--allow-removal).\n\nExample:\n  tarnel-release promote --chain tarnel --platform "
      "windows-amd64 --version 1.4.2 --target stable --key keys/release.key --keyring "
      "keys/keyring.pem --out site");
  return {sub, [a] {
            auto st = run(*a);
            if (!st) return base::Status(base::errorf("promote: {}", st.error()));
            return st;
          }};
}

}  // namespace release
