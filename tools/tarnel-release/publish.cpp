// publish: lays out a release for a static HTTPS server. The artifacts go under
// CHAIN/VERSION/PLATFORM/ with the version's own signed manifest, the target's signed manifest
// that names them under CHAIN/TARGET/PLATFORM/. Everything that can be refused is refused
// before the slow work, and the slow work happens outside the served tree.
#include <fmt/core.h>
#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/install/expand.h"
#include "agent/install/fetch.h"
#include "agent/install/manifest_json.h"
#include "agent/platform/platform.h"
#include "tools/tarnel-release/commands.h"
#include "tools/tarnel-release/keys.h"
#include "tools/tarnel-release/publish_files.h"
#include "tools/tarnel-release/release_tree.h"
#include "tools/tarnel-release/secrets.h"
#include "tools/tarnel-release/target.h"
#include "tools/tarnel-release/writing.h"

namespace release {
namespace {

namespace fs = std::filesystem;

struct PublishArgs {
  TargetSpec spec;
  ArtifactOptions artifacts;
  std::string key, keyring, staging;
  int zstdLevel = defaultZstdLevel;
  Allowed allowed;
  bool dryRun = false;
  bool noWait = false;
  bool json = false;
};

// Publishing is one publish under way: what it knows so far.
struct Publishing {
  const PublishArgs& a;
  Lines say;
  Progress progress;
  std::vector<Artifact> list;
  std::optional<Signer> signer;
  Current current;
  std::string versionDir;
  std::string stagingParent;
  std::optional<std::string> versionRecord;  // the version's manifest as the checks read it
  bool published = false;  // the version is published with these very artifacts already
  boost::json::object report;
};

// checkManifestBound refuses, before the slow work, a release whose manifest would exceed what
// setups take: the manifest is written with the largest digests and sizes it can hold.
base::Status checkManifestBound(const Publishing& p) {
  std::vector<install::Entry> entries;
  for (const Artifact& art : p.list) {
    entries.push_back({art.served, std::string(64, 'f'), install::maxArtifactSize, art.mode});
  }
  size_t size = manifestText(p.a.spec, entries, p.signer->pub).size();
  if (static_cast<int64_t>(size) <= install::maxManifestSize) return {};
  return base::errorf("the manifest would be about {} bytes; setups take at most {}", size,
                      install::maxManifestSize);
}

// changeOf says how `list` differs from the artifacts a version is published with; "" when
// it does not.
std::string changeOf(const std::vector<install::Entry>& published,
                     const std::vector<Artifact>& list) {
  std::vector<std::string> added, changed, left;
  for (const Artifact& art : list) {
    auto it = std::find_if(published.begin(), published.end(),
                           [&](const install::Entry& e) { return e.name == art.served; });
    if (it == published.end()) {
      added.push_back(art.served);
    } else if (!art.kept || it->sha256 != art.entry.sha256 || it->mode != art.mode) {
      changed.push_back(art.served);
    }
  }
  for (const install::Entry& e : published) {
    auto given = [&](const Artifact& art) { return art.served == e.name; };
    if (std::none_of(list.begin(), list.end(), given)) left.push_back(e.name);
  }
  std::vector<std::string> parts;
  if (!added.empty()) parts.push_back(fmt::format("adds {}", fmt::join(added, ", ")));
  if (!changed.empty()) parts.push_back(fmt::format("changes {}", fmt::join(changed, ", ")));
  if (!left.empty()) parts.push_back(fmt::format("leaves out {}", fmt::join(left, ", ")));
  return parts.empty() ? "" : fmt::format("this publish {}", fmt::join(parts, " and "));
}

// checkPublished refuses to change a published version: once its folder holds its manifest,
// it is published again only with the same artifacts, content and modes, and nothing in its
// folder is written.
base::Status checkPublished(Publishing& p) {
  auto served = readSignedManifest(p.versionDir);
  if (!served) return served.error();
  if (!*served) return {};
  p.versionRecord = (*served)->bytes;
  auto m = install::decodeManifest((*served)->bytes);
  if (!m) return base::errorf("{}/{}: {}", p.versionDir, install::manifestName, m.error());
  std::string change = changeOf(m->artifacts, p.list);
  if (!change.empty()) {
    return base::errorf("{} is published with {}; publish the change as a new version ({})",
                        p.a.spec.version, counted(m->artifacts.size(), "artifact", "artifacts"),
                        change);
  }
  p.published = true;
  return {};
}

// check runs every check that needs no slow work, then reads each file once.
base::Status check(Publishing& p) {
  const PublishArgs& a = p.a;
  if (auto st = checkNames(a.spec); !st) return st;
  auto parent = stagingParent(a.spec.out, a.staging);
  if (!parent) return parent.error();
  p.stagingParent = std::move(*parent);
  auto list = planArtifacts(a.artifacts);
  if (!list) return list.error();
  p.list = std::move(*list);
  if (auto st = checkFiles(p.list); !st) return st;
  auto signer = loadSigner(a.key, a.keyring);
  if (!signer) return signer.error();
  p.signer = std::move(*signer);
  auto current = readCurrent(a.spec, *p.signer);
  if (!current) return current.error();
  p.current = std::move(*current);
  // Checked again holding the tree's lock, which says what it allows.
  Lines quiet(true);
  auto st = checkTransition(p.current, a.spec, *p.signer, servedNames(p.list), a.allowed,
                            a.dryRun ? p.say : quiet);
  if (!st) return st;
  if (auto bound = checkManifestBound(p); !bound) return bound;
  if (auto digested = digestInputs(p.list, p.progress); !digested) return digested;
  if (auto matched = matchPublished(p.list, p.versionDir, p.progress); !matched) return matched;
  return checkPublished(p);
}

// targetEntries is what the target's manifest lists. Before staging (a dry run) an artifact to
// be compressed has no digest yet, and counts as changed.
std::vector<install::Entry> targetEntries(const Publishing& p) {
  std::vector<install::Entry> entries;
  for (const Artifact& art : p.list) {
    if (!art.entry.name.empty()) {
      entries.push_back(art.entry);
    } else if (art.compress) {
      entries.push_back({art.served, "", 0, art.mode});
    } else {
      entries.push_back({art.served, art.input.sha256, art.input.size, art.mode});
    }
  }
  return entries;
}

void printPlan(const Publishing& p) {
  for (const Artifact& art : p.list) {
    std::string dst = platform::joinPath(p.versionDir, art.served);
    if (art.kept) {
      p.say("would keep {} (published before, same content)", dst);
    } else {
      p.say("would write {} ({}, {}{})", dst, art.file, sizeText(art.size),
            art.compress ? fmt::format(", compressed at level {}", p.a.zstdLevel) : "");
    }
  }
  p.say("would write {}/manifest.json and its signature (the version's record)", p.versionDir);
  p.say("would {} {} with manifest.json and its signature", p.a.spec.atomicLink ? "link" : "write",
        servedDir(p.a.spec.out, p.a.spec.chain, p.a.spec.target, p.a.spec.platform));
}

boost::json::array jsonOf(const std::vector<Artifact>& list) {
  boost::json::array out;
  for (const Artifact& art : list) {
    out.push_back({{"file", art.file},
                   {"name", art.served},
                   {"state", art.kept ? "kept" : "new"},
                   {"size", art.entry.size},
                   {"sha256", art.entry.sha256}});
  }
  return out;
}

// planJson is what a dry run would write: each artifact with the size of the file as given,
// since a compressed artifact's size is known only once it is compressed.
boost::json::array planJson(const std::vector<Artifact>& list) {
  boost::json::array out;
  for (const Artifact& art : list) {
    out.push_back({{"file", art.file},
                   {"name", art.served},
                   {"state", art.kept ? "kept" : "new"},
                   {"input_size", art.size},
                   {"compressed", art.compress}});
  }
  return out;
}

// reportDryRun says what publish would write and how the target would change.
void reportDryRun(Publishing& p) {
  Changes changes = changesOf(p.current, targetEntries(p));
  printPlan(p);
  printChanges(p.a.spec, changes, p.say);
  p.report["changes"] = jsonOf(changes);
  p.report["artifacts"] = planJson(p.list);
  p.say("dry run: nothing written (an artifact compressed anew counts as changed)");
}

// reportKeyMaterial says what each artifact that --allow-key-material names holds.
void reportKeyMaterial(Publishing& p) {
  boost::json::array allowed;
  for (const Artifact& art : p.list) {
    if (!art.keyMaterialAllowed) continue;
    if (art.keyBlock) {
      p.say("--allow-key-material: {} {}; published all the same", art.name,
            keyBlockText(*art.keyBlock));
    } else {
      p.say("--allow-key-material: {} holds no private key block", art.name);
    }
    boost::json::object o{
        {"name", art.served}, {"file", art.file}, {"label", nullptr}, {"offset", nullptr}};
    if (art.keyBlock) {
      o["label"] = art.keyBlock->label;
      o["offset"] = art.keyBlock->offset;
    }
    allowed.push_back(std::move(o));
  }
  if (!allowed.empty()) p.report["allowed_key_material"] = std::move(allowed);
}

std::vector<std::string> keyMaterialNames(const std::vector<Artifact>& list) {
  std::vector<std::string> names;
  for (const Artifact& art : list) {
    if (art.keyBlock) names.push_back(art.served);
  }
  return names;
}

// stage makes the release in `staging`: the artifacts that the version's folder lacks, and the
// signed manifest of the target and, unless it is published already, of the version.
base::Status stage(Publishing& p, const std::string& staging) {
  const TargetSpec& spec = p.a.spec;
  if (auto st = stageArtifacts(p.list, staging, p.a.zstdLevel, p.progress); !st) return st;
  std::string text = manifestText(spec, targetEntries(p), p.signer->pub);
  if (!p.published) {
    auto st = stageSigned(*p.signer, text, platform::joinPath(staging, "version"));
    if (!st) return st;
  }
  return stageSigned(*p.signer, text, platform::joinPath(staging, "target"));
}

// place moves the staged release into the tree, holding its lock. What the checks read of the
// tree is read again first, as the last writer left it, so that the summary is never stale.
base::Status place(Publishing& p, const std::string& staging) {
  const TargetSpec& spec = p.a.spec;
  auto lock = lockTree(spec.out, !p.a.noWait, p.say);
  if (!lock) return lock.error();
  removeStaleStaging(spec.out, p.stagingParent, p.say);
  auto same = checkVersionUnchanged(p.versionDir, p.versionRecord, spec.version);
  if (!same) return same;
  auto current = readCurrent(spec, *p.signer);
  if (!current) return current.error();
  p.current = std::move(*current);
  auto st = checkTransition(p.current, spec, *p.signer, servedNames(p.list), p.a.allowed, p.say);
  if (!st) return st;
  Changes changes = changesOf(p.current, targetEntries(p));
  printChanges(spec, changes, p.say);
  p.report["changes"] = jsonOf(changes);
  if (auto placed = placeArtifacts(p.list, staging, p.versionDir, p.say); !placed) return placed;
  if (p.published) {
    p.say("{} is published with these artifacts already: its manifest stays as it is",
          spec.version);
  } else {
    auto placed = placeSigned(platform::joinPath(staging, "version"), p.versionDir, p.say);
    if (!placed) return placed;
  }
  return placeTarget(spec, platform::joinPath(staging, "target"), p.say);
}

// namedAlready reports whether the target names the version already, with these artifacts,
// signed by this key: then publishing writes nothing.
bool namedAlready(const Publishing& p) {
  return p.published && p.current.trusted &&
         p.current.bytes == manifestText(p.a.spec, targetEntries(p), p.signer->pub);
}

base::Status publish(Publishing& p) {
  auto began = std::chrono::steady_clock::now();
  const TargetSpec& spec = p.a.spec;
  p.versionDir = servedDir(spec.out, spec.chain, spec.version, spec.platform);
  if (auto st = check(p); !st) return st;
  reportKeyMaterial(p);
  if (p.a.dryRun) {
    reportDryRun(p);
    return {};
  }
  if (namedAlready(p)) {
    p.say("{} names {} already, with these artifacts, signed by this key: nothing to do",
          spec.target, spec.version);
    return {};
  }
  auto staging = makeStaging(spec.out, p.stagingParent);
  if (!staging) return staging.error();
  if (auto st = stage(p, staging->path()); !st) return st;
  if (auto st = place(p, staging->path()); !st) return st;
  p.report["artifacts"] = jsonOf(p.list);
  Verified verified = verifyPlaced(spec, *p.signer, p.say);
  p.report["verified"] = verified.ok();
  if (!verified.ok()) return base::errorf("what was published fails verification (above)");
  uint64_t served = 0;
  for (const Artifact& art : p.list) served += static_cast<uint64_t>(art.entry.size);
  p.say("published {} {} {} to {}: {}, {} served, verified, in {:.1f} s{}", spec.chain,
        spec.platform, spec.version, spec.target, counted(p.list.size(), "artifact", "artifacts"),
        sizeText(served),
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(),
        keyMaterialNote(keyMaterialNames(p.list)));
  return {};
}

base::Status run(const PublishArgs& a) {
  Publishing p{a, Lines(a.json), {}, {}, std::nullopt, {}, {}, {}, std::nullopt, false, {}};
  p.report = {{"chain", a.spec.chain},
              {"platform", a.spec.platform},
              {"version", a.spec.version},
              {"target", a.spec.target},
              {"dry_run", a.dryRun}};
  base::Status st = publish(p);
  p.report["ok"] = static_cast<bool>(st);
  if (!st) p.report["error"] = st.error().message();
  if (a.json) printJson(p.report);
  return st;
}

void addOptions(CLI::App* sub, PublishArgs& a) {
  sub->add_option("--chain", a.spec.chain, "Release chain, such as tarnel")->required();
  sub->add_option("--platform", a.spec.platform, "Platform, such as windows-amd64")->required();
  sub->add_option("--version", a.spec.version, "Release version, such as 1.4.2")->required();
  sub->add_option("--target", a.spec.target,
                  "Release target that gets this version, such as stable")
      ->required();
  sub->add_option("--key", a.key, "The private release key (release.key from keygen)")->required();
  sub->add_option("--keyring", a.keyring, "The keyring.pem that setups carry")->required();
  sub->add_option("--out", a.spec.out, "Root folder of the server's files (made if missing)")
      ->required();
  sub->add_option("--zstd", a.artifacts.zstd,
                  "Serve the artifact NAME Zstandard-compressed, as NAME.zst")
      ->type_name("NAME")
      ->allow_extra_args(false);
  sub->add_option(
         "--zstd-level", a.zstdLevel,
         fmt::format("Compression level, 1 to {} (default {})", maxZstdLevel, defaultZstdLevel))
      ->check(CLI::Range(1, maxZstdLevel));
  sub->add_option("--mode", a.artifacts.modes,
                  "Permission bits (octal) of the artifact NAME on clients")
      ->type_name("NAME=OCTAL")
      ->allow_extra_args(false);
  sub->add_option("--allow-key-material", a.artifacts.keyMaterial,
                  "Publish the artifact NAME although it holds a PEM private key block")
      ->type_name("NAME")
      ->allow_extra_args(false);
  sub->add_option("--staging", a.staging,
                  "Folder to make the release in, on OUT's file system (default: beside OUT)")
      ->type_name("DIR");
  sub->add_flag("--allow-new-key", a.allowed.newKey,
                "Publish although another key, or one KEYRING lacks, signed the target");
  sub->add_flag("--allow-downgrade", a.allowed.downgrade,
                "Point the target at a version older than the one it names");
  sub->add_flag("--allow-removal", a.allowed.removal, "Drop artifacts that the target lists now");
  sub->add_flag("--atomic-link", a.spec.atomicLink,
                "Swap the target's folder, with both files, through a symbolic link");
  sub->add_flag("--dry-run", a.dryRun, "Check everything and say what would be written");
  sub->add_flag("--no-wait", a.noWait,
                "Fail at once, instead of waiting, while another writer changes OUT");
  sub->add_flag("--json", a.json, "Print one JSON object instead of lines");
  sub->add_option("FILE", a.artifacts.files, "Artifact files, each named by its file name")
      ->required();
}

}  // namespace

Command addPublish(CLI::App& app) {
  CLI::App* sub =
      app.add_subcommand("publish", "Lay out a signed release for a static HTTPS server in OUT");
  auto a = std::make_shared<PublishArgs>();
  addOptions(sub, *a);
  sub->footer(
      "Writes every FILE to OUT/CHAIN/VERSION/PLATFORM/ with the version's own manifest.json and "
      "manifest.json.sig, then OUT/CHAIN/TARGET/PLATFORM/manifest.json, which lists them with "
      "the SHA-256 and size of the bytes served, and manifest.json.sig, its raw Ed25519 "
      "signature; then checks the target as a setup would (verify). --zstd and --mode may be "
      "given once per artifact.\n\nRefused before anything is written or compressed: names "
      "that clients refuse or cannot put into a URL, a release without install.ps1 or with it "
      "compressed, a key that KEYRING does not hold, a target signed by a key KEYRING does not "
      "hold or by another key (--allow-new-key), a VERSION that is not a Semantic Versioning "
      "version, an older version than the target names (--allow-downgrade), an "
      "artifact the target lists now left out (--allow-removal), any file named release.key or "
      "holding a private key (--allow-key-material), and any change to a published version: "
      "publish a new one. The "
      "release is made in a staging folder beside OUT, so a failed or killed publish leaves "
      "the served tree as it was. One writer changes OUT at a time: publish waits for the "
      "lock .OUT.tarnel-lock beside it, then checks the target again before it switches "
      "it.\n\nExample:\n  tarnel-release publish "
      "--chain tarnel --platform windows-amd64 --version 1.4.2 --target stable --key "
      "keys/release.key --keyring keys/keyring.pem --out site --zstd agent.msi install.ps1 "
      "build/agent.msi");
  return {sub, [a] {
            auto st = run(*a);
            if (!st) return base::Status(base::errorf("publish: {}", st.error()));
            return st;
          }};
}

}  // namespace release
