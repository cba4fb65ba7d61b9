// sync: a release tree that verifies, copied by rclone to the storage a CDN serves from, in the
// order that never shows a client a manifest naming a file that is not there: the versions'
// files first, then each target's signature and manifest, then, when asked, what the tree no
// longer holds.
#include <fmt/format.h>
#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/base/io.h"
#include "agent/install/manifest.h"
#include "agent/platform/platform.h"
#include "tools/tarnel-release/commands.h"
#include "tools/tarnel-release/keys.h"
#include "tools/tarnel-release/release_tree.h"
#include "tools/tarnel-release/shared.h"
#include "tools/tarnel-release/verify.h"

namespace release {
namespace {

namespace fs = std::filesystem;

struct SyncArgs {
  std::string from, to, keyring;
  bool remove = false;
  bool json = false;
};

// Served is what a release tree serves, as paths relative to it with "/" between elements, as
// rclone reads file lists.
struct Served {
  std::vector<ReleaseAt> targets, versions;
  std::vector<std::string> versionFiles;  // artifacts and the versions' own signed manifests
  std::vector<std::string> versionManifests;
  std::vector<std::string> targetSignatures, targetManifests;
};

std::vector<std::string> visible(const std::string& dir) {
  std::vector<std::string> names = folderNames(dir);
  std::erase_if(names, [](const std::string& n) { return n.starts_with('.'); });
  return names;
}

std::string relPath(std::string_view dir, std::string_view name) {
  return fmt::format("{}/{}", dir, name);
}

// addRelease files the folder CHAIN/MIDDLE/PLATFORM of `out` under a target (a signed pair and
// nothing else) or a version (artifacts beside its own signed pair).
void addRelease(const std::string& out, const ReleaseAt& at, Served& s) {
  std::string rel = install::releaseDir(at.chain, at.target, at.platform);
  std::string dir = platform::joinPath(out, rel);
  std::vector<std::string> artifacts = servedArtifacts(dir);
  if (artifacts.empty()) {
    if (!platform::exists(platform::joinPath(dir, install::manifestName))) return;
    s.targets.push_back(at);
    s.targetSignatures.push_back(relPath(rel, install::signatureName));
    s.targetManifests.push_back(relPath(rel, install::manifestName));
    return;
  }
  s.versions.push_back(at);
  for (const std::string& name : artifacts) s.versionFiles.push_back(relPath(rel, name));
  s.versionFiles.push_back(relPath(rel, install::signatureName));
  s.versionFiles.push_back(relPath(rel, install::manifestName));
  s.versionManifests.push_back(relPath(rel, install::manifestName));
}

// servedTree walks OUT/CHAIN/MIDDLE/PLATFORM, leaving out hidden names (staging folders, the
// folders that linked targets name), as publish lays the tree out.
Served servedTree(const std::string& out) {
  Served s;
  for (const std::string& chain : visible(out)) {
    std::string chainDir = platform::joinPath(out, chain);
    for (const std::string& middle : visible(chainDir)) {
      for (const std::string& plat : visible(platform::joinPath(chainDir, middle))) {
        addRelease(out, ReleaseAt{out, "", chain, plat, middle}, s);
      }
    }
  }
  return s;
}

// failures verifies each release and says which checks failed, into `failed` too; it returns
// how many releases failed.
size_t failures(const selfupdate::Keyring& ring, const std::vector<ReleaseAt>& releases,
                const Lines& say, boost::json::array& failed) {
  size_t count = 0;
  for (const ReleaseAt& at : releases) {
    Verified v = verifyRelease(ring, at, {});
    if (v.ok()) continue;
    count++;
    std::string where = install::releaseDir(at.chain, at.target, at.platform);
    for (const Check& c : v.checks) {
      if (c.ok) continue;
      // The manifest's check names the release itself.
      std::string_view detail = c.detail;
      if (detail.starts_with(where + ": ")) detail.remove_prefix(where.size() + 2);
      say("FAIL  {}: {}: {}", where, c.what, detail);
      failed.push_back({{"release", where}, {"check", c.what}, {"detail", c.detail}});
    }
  }
  return count;
}

// verifyTree checks every target and every version of the tree as a setup carrying the keyring
// would, before anything is copied.
base::Status verifyTree(const Served& s, const SyncArgs& a, const Lines& say,
                        boost::json::object& report) {
  auto ring = readKeyring(a.keyring);
  if (!ring) return ring.error();
  if (s.targets.empty()) return base::errorf("{} holds no release target", a.from);
  boost::json::array checks;
  size_t failed =
      failures(*ring, s.targets, say, checks) + failures(*ring, s.versions, say, checks);
  if (failed > 0) {
    report["failed"] = std::move(checks);
    return base::errorf(
        "{} of {} releases in {} fail verification under {} (above): nothing was copied", failed,
        s.targets.size() + s.versions.size(), a.from, a.keyring);
  }
  say("verified: {} and {} in {} under {}", counted(s.targets.size(), "target", "targets"),
      counted(s.versions.size(), "version", "versions"), a.from, a.keyring);
  report["verified"] = {{"targets", s.targets.size()}, {"versions", s.versions.size()}};
  return {};
}

// Rclone runs the rclone program with this process's environment, so that rclone finds its
// configuration (its config file, RCLONE_CONFIG_* variables) as it would on its own.
class Rclone {
 public:
  struct Ran {
    uint32_t code;
    std::string output;
  };

  static base::Result<Rclone> find();

  base::Result<Ran> run(const std::vector<std::string>& args) const;
  // succeed runs rclone and fails, with what rclone said, unless it exits with 0.
  base::Status succeed(const std::vector<std::string>& args) const;

 private:
  explicit Rclone(std::string program) : program_(std::move(program)) {}
  std::string program_;
};

base::Result<Rclone> Rclone::find() {
  std::string path = platform::getEnv("PATH").value_or("");
  for (size_t start = 0; start <= path.size();) {
    size_t end = std::min(path.find(':', start), path.size());
    fs::path candidate = fs::path(path.substr(start, end - start)) / "rclone";
    std::error_code ec;
    fs::file_status st = fs::status(candidate, ec);
    if (!ec && fs::is_regular_file(st) &&
        (st.permissions() & fs::perms::owner_exec) != fs::perms::none) {
      return Rclone(candidate.string());
    }
    start = end + 1;
  }
  return base::errorf(
      "rclone is not on PATH: sync copies with rclone (Debian: apt-get install rclone)");
}

base::Result<Rclone::Ran> Rclone::run(const std::vector<std::string>& args) const {
  base::StringWriter out;
  auto exited = platform::runProcess({program_, args, platform::environment(), false}, out);
  if (!exited) return exited.error();
  return Ran{exited->code, std::move(out.bytes)};
}

// lines splits text into its lines, leaving out empty ones.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t start = 0; start < text.size();) {
    size_t end = std::min(text.find('\n', start), text.size());
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// lastLines is the end of what rclone said, indented, for an error message.
std::string lastLines(const std::string& output, size_t count) {
  std::vector<std::string> all = lines(output);
  size_t first = all.size() > count ? all.size() - count : 0;
  std::string text;
  for (size_t i = first; i < all.size(); i++) text += "\n  " + all[i];
  return text;
}

base::Status Rclone::succeed(const std::vector<std::string>& args) const {
  auto ran = run(args);
  if (!ran) return ran.error();
  if (ran->code == 0) return {};
  return base::errorf("rclone {} exited with {}:{}", args.front(), ran->code,
                      lastLines(ran->output, 8));
}

// Lists holds the file lists that rclone is given, in a scratch folder of the run's own.
class Lists {
 public:
  explicit Lists(std::string dir) : scratch_(std::move(dir)) {}

  // write makes the list `name` of `files` and returns its path.
  base::Result<std::string> write(std::string_view name, const std::vector<std::string>& files) {
    std::string text;
    for (const std::string& f : files) text += f + "\n";
    std::string path = platform::joinPath(scratch_.path(), name);
    if (auto st = writeNew(path, text); !st) return st.error();
    return path;
  }

  std::string path(std::string_view name) const {
    return platform::joinPath(scratch_.path(), name);
  }

 private:
  platform::ScratchDir scratch_;
};

// Sync is one run: where from and to, rclone, and the destination's files as they were found.
struct Sync {
  const SyncArgs& args;
  const Lines& say;
  boost::json::object& report;
  const Served& served;
  Rclone rclone;
  Lists& lists;
  std::set<std::string> there;

  base::Status listDestination();
  base::Status checkPublishedVersions();
  base::Status copyVersions();
  base::Status copyTargets();
  base::Status removeLeftovers();
  // copyListed copies the listed files, `flag` saying when rclone copies one.
  base::Status copyListed(std::string_view name, const std::vector<std::string>& files,
                          std::string_view flag);
};

// listDestination reads every file at the destination; one that does not exist yet holds none.
base::Status Sync::listDestination() {
  std::string log = lists.path("lsf.log");
  auto ran = rclone.run({"lsf", "-R", "--files-only", "--log-file", log, args.to});
  if (!ran) return ran.error();
  constexpr uint32_t directoryNotFound = 3;
  if (ran->code == directoryNotFound) return {};
  if (ran->code != 0) {
    return base::errorf("listing {}: rclone lsf exited with {}:{}", args.to, ran->code,
                        lastLines(platform::readFile(log).value_or(""), 8));
  }
  for (std::string& line : lines(ran->output)) there.insert(std::move(line));
  return {};
}

std::vector<std::string> present(const std::vector<std::string>& files,
                                 const std::set<std::string>& there, bool wanted) {
  std::vector<std::string> out;
  for (const std::string& f : files) {
    if (there.contains(f) == wanted) out.push_back(f);
  }
  return out;
}

// checkPublishedVersions compares the signed manifest of every version that the destination
// holds already, byte for byte, with the tree's: rclone's own comparison falls back to sizes
// where the storage keeps no hashes or times, and a manifest binds its artifacts by SHA-256.
base::Status Sync::checkPublishedVersions() {
  std::vector<std::string> published = present(served.versionManifests, there, true);
  if (published.empty()) return {};
  auto list = lists.write("published", published);
  if (!list) return list.error();
  std::string differ = lists.path("differ");
  auto ran = rclone.run({"check", "--download", "--one-way", "--copy-links", "--files-from-raw",
                         *list, "--differ", differ, args.from, args.to});
  if (!ran) return ran.error();
  if (ran->code == 0) return {};
  std::vector<std::string> changed = lines(platform::readFile(differ).value_or(""));
  if (changed.empty()) {
    return base::errorf("comparing the published versions: rclone check exited with {}:{}",
                        ran->code, lastLines(ran->output, 8));
  }
  std::string suffix = relPath("", install::manifestName);
  for (std::string& path : changed) {
    if (path.ends_with(suffix)) path.resize(path.size() - suffix.size());
  }
  return base::errorf(
      "{} holds {} with another signed manifest than {}: a published version never changes; "
      "publish the change as a new version. Nothing was copied",
      args.to, fmt::join(changed, ", "), args.from);
}

base::Status Sync::copyListed(std::string_view name, const std::vector<std::string>& files,
                              std::string_view flag) {
  auto list = lists.write(name, files);
  if (!list) return list.error();
  // --copy-links: a target that publish --atomic-link made is a link to the folder holding it.
  return rclone.succeed(
      {"copy", std::string(flag), "--copy-links", "--files-from-raw", *list, args.from, args.to});
}

uint64_t totalSize(const std::string& from, const std::vector<std::string>& files) {
  uint64_t total = 0;
  for (const std::string& f : files) {
    std::error_code ec;
    uintmax_t size = fs::file_size(platform::joinPath(from, f), ec);
    if (!ec) total += size;
  }
  return total;
}

// copyVersions copies the versions' files that the destination lacks. --immutable makes a
// published file that differs from the tree's an error, never an overwrite or a silent skip.
base::Status Sync::copyVersions() {
  std::vector<std::string> fresh = present(served.versionFiles, there, false);
  if (auto st = copyListed("versions", served.versionFiles, "--immutable"); !st) {
    return base::errorf("copying the versions' files: {}; no target at {} changed", st.error(),
                        args.to);
  }
  uint64_t bytes = totalSize(args.from, fresh);
  size_t unchanged = served.versionFiles.size() - fresh.size();
  say("versions: copied {} ({}); {} there already, unchanged",
      counted(fresh.size(), "new file", "new files"), sizeText(bytes), unchanged);
  report["versions"] = {{"copied", fresh.size()}, {"bytes", bytes}, {"unchanged", unchanged}};
  return {};
}

// copyTargets copies every target's signature, then every target's manifest, whatever the
// destination holds: storage without hashes or times would skip a changed manifest of the same
// size. The setup fetches the manifest before its signature, so a client that finds the new
// manifest finds its signature there already; one that read the old manifest just before gets
// a pair that does not verify, and installs nothing.
base::Status Sync::copyTargets() {
  if (auto st = copyListed("signatures", served.targetSignatures, "--ignore-times"); !st) {
    return base::errorf("copying the targets' signatures: {}; run sync again", st.error());
  }
  if (auto st = copyListed("manifests", served.targetManifests, "--ignore-times"); !st) {
    return base::errorf(
        "copying the targets' manifests: {}; their signatures are new, so setups refuse the "
        "targets at {} until sync runs again",
        st.error(), args.to);
  }
  std::vector<std::string> names;
  for (const ReleaseAt& t : served.targets) {
    names.push_back(install::releaseDir(t.chain, t.target, t.platform));
  }
  say("targets: wrote the signature, then the manifest, of {}", fmt::join(names, ", "));
  report["targets"] = boost::json::array(names.begin(), names.end());
  return {};
}

// removeLeftovers deletes, with --delete, what the destination holds and the tree does not:
// manifests first, so that nothing names a file while it goes; without --delete it says what
// is left.
base::Status Sync::removeLeftovers() {
  std::set<std::string> kept(served.versionFiles.begin(), served.versionFiles.end());
  kept.insert(served.targetSignatures.begin(), served.targetSignatures.end());
  kept.insert(served.targetManifests.begin(), served.targetManifests.end());
  std::vector<std::string> manifests, rest;
  for (const std::string& f : there) {
    if (kept.contains(f)) continue;
    (baseName(f) == install::manifestName ? manifests : rest).push_back(f);
  }
  if (manifests.empty() && rest.empty()) return {};
  size_t count = manifests.size() + rest.size();
  if (!args.remove) {
    say("left {} at {} that {} no longer holds; --delete removes them",
        counted(count, "file", "files"), args.to, args.from);
    report["left"] = count;
    return {};
  }
  for (const auto& [name, files] : {std::pair{"gone-manifests", &manifests}, {"gone", &rest}}) {
    if (files->empty()) continue;
    auto list = lists.write(name, *files);
    if (!list) return list.error();
    auto st = rclone.succeed({"delete", "--files-from-raw", *list, args.to});
    if (!st) return base::errorf("removing what {} no longer holds: {}", args.from, st.error());
  }
  // Folders left empty; object storage has none to remove.
  auto st = rclone.succeed({"rmdirs", "--leave-root", args.to});
  if (!st) return base::errorf("removing empty folders: {}", st.error());
  say("removed {} that {} no longer holds, manifests first", counted(count, "file", "files"),
      args.from);
  report["removed"] = count;
  return {};
}

base::Status sync(const SyncArgs& a, const Lines& say, boost::json::object& report) {
  if (!fs::is_directory(a.from)) return base::errorf("{} is no folder", a.from);
  Served served = servedTree(a.from);
  if (auto st = verifyTree(served, a, say, report); !st) return st;
  auto rclone = Rclone::find();
  if (!rclone) return rclone.error();
  auto made = platform::makeUniqueDir(platform::tempDir(), "tarnel-sync-");
  if (!made) return made.error();
  Lists lists(*made);
  Sync job{a, say, report, served, *rclone, lists, {}};
  for (auto phase : {&Sync::listDestination, &Sync::checkPublishedVersions, &Sync::copyVersions,
                     &Sync::copyTargets, &Sync::removeLeftovers}) {
    if (auto st = (job.*phase)(); !st) return st;
  }
  // The target setups fetch by default, when the tree has one.
  auto shown = std::find_if(served.targets.begin(), served.targets.end(),
                            [](const ReleaseAt& t) { return t.target == "stable"; });
  const ReleaseAt& first = shown == served.targets.end() ? served.targets.front() : *shown;
  say("synced {} to {}. Check it where setups fetch it:\n  tarnel-release verify --keyring {} "
      "--url <its public URL> --chain {} --platform {} --target {}",
      a.from, a.to, a.keyring, first.chain, first.platform, first.target);
  return {};
}

base::Status run(const SyncArgs& a) {
  boost::json::object report{{"from", a.from}, {"to", a.to}, {"delete", a.remove}};
  base::Status st = sync(a, Lines(a.json), report);
  report["ok"] = static_cast<bool>(st);
  if (!st) report["error"] = st.error().message();
  if (a.json) printJson(report);
  return st;
}

}  // namespace

Command addSync(CLI::App& app) {
  CLI::App* sub =
      app.add_subcommand("sync", "Copy a release tree to cloud storage with rclone, in safe order");
  auto a = std::make_shared<SyncArgs>();
  sub->add_option("--from", a->from, "The release tree that publish wrote")
      ->type_name("SITE")
      ->required();
  sub->add_option("--to", a->to, "Where rclone copies it: REMOTE:PATH or a folder")
      ->type_name("DEST")
      ->required();
  sub->add_option("--keyring", a->keyring, "The keyring.pem that setups carry")
      ->type_name("KEYRING")
      ->required();
  sub->add_flag("--delete", a->remove, "Then remove what DEST holds and SITE does not");
  sub->add_flag("--json", a->json, "Print one JSON object instead of lines");
  sub->footer(
      "Checks every target and version of SITE as verify does, and copies nothing unless all "
      "pass. Then, with rclone (configured as rclone is: its config file or RCLONE_CONFIG_* "
      "variables): the versions' files that DEST lacks, where a published file that differs "
      "is an error; then each target's manifest.json.sig and manifest.json, always; then, with "
      "--delete, what SITE no longer holds, manifests first. A client never finds a manifest "
      "naming a file that is not there yet. Finish with verify --url against DEST's public "
      "URL.\n\nExample:\n  tarnel-release sync --from site --to s3remote:releases --keyring "
      "keys/keyring.pem");
  return {sub, [a] {
            auto st = run(*a);
            if (!st) return base::Status(base::errorf("sync: {}", st.error()));
            return st;
          }};
}

}  // namespace release
