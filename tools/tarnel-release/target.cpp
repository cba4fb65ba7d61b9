/*
 * Decides whether a target may move to another version, and writes, places and re-checks the
 * signed manifest that moves it. loadSigner and readCurrent gather the two sides, the new key with
 * its keyring and what the target serves now; checkTransition compares them and changesOf
 * describes the difference. The text from manifestText is signed byte for byte by stageSigned, and
 * placeTarget then renames the staged pair into the tree, so staging must come first. Refusals
 * that an Allowed flag can lift become printed notices when it is set.
 */
#include "tools/tarnel-release/target.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>

#include "agent/base/quote.h"
#include "agent/install/fetch.h"
#include "agent/install/manifest_json.h"
#include "agent/platform/platform.h"
#include "tools/tarnel-release/keys.h"
#include "tools/tarnel-release/release_tree.h"

namespace release {

namespace fs = std::filesystem;

namespace {

// The key that signed a manifest is recorded in it under this key, which setups skip.
constexpr std::string_view signingKeyField = "signing_key";

// The value neither means that no visible platform folder holds artifacts or a manifest.
enum class FolderKind { neither, version, target };

// folderKind tells what OUT/CHAIN/NAME holds: artifacts of a version, or a target's manifest.
FolderKind folderKind(const std::string& dir) {
  // Artifacts settle the question at once, but a manifest alone does not, since a version has one
  // too. If the first platform folder holds only a manifest and the second holds artifacts, kind
  // is set to target and the loop then still returns version.
  FolderKind kind = FolderKind::neither;
  for (const std::string& platform : folderNames(dir)) {
    if (platform.starts_with('.')) continue;  // a linked target's folders
    std::string sub = platform::joinPath(dir, platform);
    if (!servedArtifacts(sub).empty()) return FolderKind::version;
    if (platform::exists(platform::joinPath(sub, install::manifestName))) kind = FolderKind::target;
  }
  return kind;
}

// logicalName is the name an artifact has on a client: a ".zst" one expands to it.
std::string logicalName(std::string_view served) {
  if (served.ends_with(zstdSuffix)) served.remove_suffix(zstdSuffix.size());
  return std::string(served);
}

// The map points into `entries`, which must outlive it and stay unmodified. If two entries share a
// logical name, such as "tool" and "tool.zst", emplace keeps the first. Being ordered, the map
// also gives messages and change lists their names in sorted order.
std::map<std::string, const install::Entry*> byLogicalName(
    const std::vector<install::Entry>& entries) {
  std::map<std::string, const install::Entry*> names;
  for (const install::Entry& e : entries) names.emplace(logicalName(e.name), &e);
  return names;
}

// jsonString writes `s` as a JSON string. Every text of a manifest is a release name, an
// artifact name of URL-safe characters, hexadecimal or base64: none needs escaping.
std::string jsonString(std::string_view s) {
  return fmt::format("\"{}\"", s);
}

// A manifest that verifies and has the same signer passes silently. One signed by another key of
// the keyring, or one that does not verify at all, passes only with allowed.newKey, and then
// prints who is cut off.
base::Status checkKey(const Current& current, const TargetSpec& spec, const Signer& signer,
                      const Allowed& allowed, const Lines& say) {
  std::string newKey = fingerprint(signer.pub);
  if (current.trusted) {
    // Trusted means that a key of the keyring signed it, so its signer is known.
    if (*current.signer == signer.pub) return {};
    // Both keys are in the publisher's keyring at this point, but a setup shipped earlier may
    // carry only the old one, which is why this still needs permission.
    std::string oldKey = fingerprint(*current.signer);
    if (!allowed.newKey) {
      return base::errorf(
          "{} is signed by {} now, and this release by {}: setups that carry only {} can no "
          "longer verify {} and stop installing from it. Ship setups that carry both keys first, "
          "then give --allow-new-key to move {} to {} on purpose",
          spec.target, oldKey, newKey, oldKey, spec.target, spec.target, newKey);
    }
    say("--allow-new-key: {} moves from {} to {}; setups that carry only {} can no longer "
        "verify it",
        spec.target, oldKey, newKey, oldKey);
    return {};
  }
  // The signer is empty when the manifest records no usable key or its signature fails under the
  // recorded one, so the message then names no fingerprint.
  std::string oldKey = current.signer ? fingerprint(*current.signer) : "a key it does not name";
  if (!allowed.newKey) {
    return base::errorf(
        "{}'s manifest is signed by {}, and it does not verify under {} ({}): setups shipped "
        "with that key would refuse this release, signed by {}. Give --keyring the keyring "
        "those setups carry, or --allow-new-key to move {} to the new key on purpose",
        spec.target, oldKey, signer.keyringPath, current.distrust, newKey, spec.target);
  }
  say("--allow-new-key: setups that trust only {} refuse this release and every later one; only "
      "setups carrying {} ({}) install from {} from now on",
      oldKey, signer.keyringPath, keyList(signer.keyring), spec.target);
  return {};
}

// checkOrder refuses, unless allowed, to point the target from the version `now` to an older
// one, or to any version when `now` cannot be ordered (a name from before versions were checked).
base::Status checkOrder(const std::string& now, const TargetSpec& spec, bool allowed,
                        const Lines& say) {
  auto from = parseVersion(now);
  auto to = parseVersion(spec.version);
  // Equal versions pass, so publishing the version a target already names needs no flag. If either
  // name does not parse, the order is unknown and the move is treated like a downgrade.
  if (from && to && compareVersions(*to, *from) >= 0) return {};
  if (!allowed) {
    if (!from) {
      return base::errorf(
          "{} names {} now, which is not {}, so {} cannot be told newer: give --allow-downgrade "
          "to point {} at it on purpose",
          spec.target, base::quote(now), versionForm, spec.version, spec.target);
    }
    return base::errorf(
        "{} is older than {}, which {} names now: give --allow-downgrade to point {} back at "
        "it on purpose",
        spec.version, now, spec.target, spec.target);
  }
  // The word "back" appears only when the old name could be parsed, as otherwise the direction is
  // not known.
  say("--allow-downgrade: {} goes {} {} to {}", spec.target, from ? "back from" : "from", now,
      spec.version);
  return {};
}

// Names are compared as clients see them, so an artifact once served as "tool" and now as
// "tool.zst" is not lost. The caller must have made sure that current.manifest is set, because it
// is dereferenced without a check.
base::Status checkRemoval(const Current& current, const TargetSpec& spec,
                          const std::vector<std::string>& served, const Allowed& allowed,
                          const Lines& say) {
  std::vector<std::string> lost;
  for (const auto& [name, entry] : byLogicalName(current.manifest->artifacts)) {
    bool kept = std::any_of(served.begin(), served.end(),
                            [&](const std::string& s) { return logicalName(s) == name; });
    if (!kept) lost.push_back(name);
  }
  if (lost.empty()) return {};
  std::string names = fmt::format("{}", fmt::join(lost, ", "));
  if (!allowed.removal) {
    return base::errorf(
        "{} lists {} now, which {} lacks: whatever fetches it from {} would fail. Give the "
        "file, or --allow-removal to drop it on purpose",
        spec.target, names, spec.version, spec.target);
  }
  say("--allow-removal: {} no longer lists {}", spec.target, names);
  return {};
}

}  // namespace

// The result is only what the manifest says about itself; no signature is checked here. Bytes that
// are not JSON, a value that is not an object, and a field that is absent or not a string all give
// nullopt.
std::optional<selfupdate::PublicKey> recordedKey(std::string_view bytes) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(bytes, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const boost::json::value* text = v.as_object().if_contains(signingKeyField);
  if (text == nullptr || !text->is_string()) return std::nullopt;
  return keyFromText(std::string_view(text->as_string()));
}

// A keyring of just the recorded key tests the signature, which shows that the holder of that key
// signed these bytes. It does not show that setups accept the key; readCurrent decides that
// separately with the publisher's keyring.
std::optional<selfupdate::PublicKey> recordedSigner(std::string_view bytes, std::string_view sig) {
  auto key = recordedKey(bytes);
  if (!key || !selfupdate::Keyring({*key}).verify(bytes, sig)) return std::nullopt;
  return key;
}

base::Result<Signer> loadSigner(const std::string& keyPath, const std::string& keyringPath) {
  auto key = SigningKey::read(keyPath);
  if (!key) return key.error();
  auto pub = key->publicKey();
  if (!pub) return pub.error();
  auto ring = readKeyring(keyringPath);
  if (!ring) return ring.error();
  // The setup's own verify decides, over bytes signed now.
  constexpr std::string_view probe = "tarnel-release: does the keyring trust this key?";
  auto sig = key->sign(probe);
  if (!sig) return sig.error();
  if (!ring->verify(probe, *sig)) {
    return base::errorf(
        "the key {} ({}) is not in {} ({}): setups carrying that keyring would refuse what it "
        "signs. Sign with a key of the keyring, or add this key to it (keyring add) and ship "
        "setups that carry it first",
        keyPath, fingerprint(*pub), keyringPath, keyList(*ring));
  }
  // The private key cannot be copied, so it moves into the Signer together with the keyring. The
  // path is kept for the messages in checkKey.
  return Signer{std::move(*key), *pub, std::move(*ring), keyringPath};
}

// The character check runs first because the later steps build paths from these names. The version
// must also parse, so that a later checkOrder can compare it.
base::Status checkNames(const TargetSpec& spec) {
  const std::pair<const char*, const std::string*> segments[] = {{"chain", &spec.chain},
                                                                 {"platform", &spec.platform},
                                                                 {"version", &spec.version},
                                                                 {"target", &spec.target}};
  for (auto [what, value] : segments) {
    if (install::validSegment(*value)) continue;
    return base::errorf(
        "bad {} name {}: use 1 to 128 ASCII letters, digits, \".\", \"_\" and \"-\", not "
        "starting with \".\"",
        what, base::quote(*value));
  }
  if (!parseVersion(spec.version)) {
    return base::errorf("bad version name {}: use {}", base::quote(spec.version), versionForm);
  }
  if (spec.version == spec.target) {
    return base::errorf(
        "version and target are both {}: a version's folder and a target's "
        "would be one",
        base::quote(spec.version));
  }
  // Versions and targets are sibling folders under the chain, so one name cannot serve as both.
  // folderKind looks across the platforms, so a name that is a target on one platform is refused
  // as a version for another; a result of neither passes both checks.
  std::string chainDir = platform::joinPath(spec.out, spec.chain);
  if (folderKind(platform::joinPath(chainDir, spec.version)) == FolderKind::target) {
    return base::errorf(
        "version {} is the name of a target: its artifacts and the target's "
        "manifest would share {}",
        base::quote(spec.version), servedDir(spec.out, spec.chain, spec.version, spec.platform));
  }
  if (folderKind(platform::joinPath(chainDir, spec.target)) == FolderKind::version) {
    return base::errorf("target {} is the name of a published version ({} holds its artifacts)",
                        base::quote(spec.target), platform::joinPath(chainDir, spec.target));
  }
  return {};
}

// A target that has no signed pair yet is not an error: it comes back with exists false. A pair
// that is there but does not decode or verify is not an error either, and is recorded in the
// fields for checkTransition to judge.
base::Result<Current> readCurrent(const TargetSpec& spec, const Signer& signer) {
  auto served = readSignedManifest(servedDir(spec.out, spec.chain, spec.target, spec.platform));
  if (!served) return served.error();
  Current c;
  if (!*served) return c;
  c.exists = true;
  const SignedManifest& m = **served;
  c.bytes = m.bytes;
  auto decoded = install::decodeManifest(m.bytes);
  // A manifest that cannot be decoded leaves this empty while exists stays true, so the key check
  // still applies to it.
  if (decoded) c.manifest = std::move(*decoded);
  auto checked = install::checkManifest(&signer.keyring, spec.chain, spec.platform, m.bytes, m.sig);
  c.trusted = static_cast<bool>(checked);
  if (!checked) c.distrust = checked.error().message();
  // When the keyring verifies the pair, the signer is looked up in it, and checkKey dereferences
  // that result. Otherwise the key recorded in the manifest is used, provided that it verifies the
  // signature.
  c.signer = c.trusted ? signerOf(signer.keyring, m.bytes, m.sig) : recordedSigner(m.bytes, m.sig);
  return c;
}

// Guards against two publishers working on one version: `before` is the manifest as read earlier,
// or nullopt if there was none. With nullopt before and a manifest now, the message says
// "published"; with a manifest before and none now, "removed"; with different bytes, "changed".
base::Status checkVersionUnchanged(const std::string& dir, const std::optional<std::string>& before,
                                   const std::string& version) {
  auto served = readSignedManifest(dir);
  if (!served) return served.error();
  std::optional<std::string> now;
  if (*served) now = (*served)->bytes;
  if (now == before) return {};
  return base::errorf("another writer {} {} while this one was at work: run this again",
                      !now     ? "removed"
                      : before ? "changed"
                               : "published",
                      version);
}

// The first refusal ends the run of checks, and a new target has nothing to compare. The key comes
// first because it can be judged even when the manifest does not decode; the test after it is what
// lets the order and removal checks dereference the manifest.
base::Status checkTransition(const Current& current, const TargetSpec& spec, const Signer& signer,
                             const std::vector<std::string>& served, const Allowed& allowed,
                             const Lines& say) {
  if (!current.exists) return {};
  if (auto st = checkKey(current, spec, signer, allowed, say); !st) return st;
  if (!current.manifest) return {};
  if (auto st = checkOrder(current.manifest->version, spec, allowed.downgrade, say); !st) return st;
  return checkRemoval(current, spec, served, allowed, say);
}

// Each logical name lands in exactly one list. Going from "tool" to "tool.zst" counts as changed,
// because the served name differs even though clients see the same one. Without a readable current
// manifest, `from` stays empty and every entry is added.
Changes changesOf(const Current& current, const std::vector<install::Entry>& entries) {
  Changes c;
  std::map<std::string, const install::Entry*> before;
  if (current.manifest) {
    c.from = current.manifest->version;
    before = byLogicalName(current.manifest->artifacts);
  }
  auto after = byLogicalName(entries);
  for (const auto& [name, e] : after) {
    auto it = before.find(name);
    if (it == before.end()) {
      c.added.push_back(name);
    } else if (it->second->name == e->name && it->second->sha256 == e->sha256) {
      c.unchanged.push_back(name);
    } else {
      c.changed.push_back(name);
    }
  }
  for (const auto& [name, e] : before) {
    if (!after.contains(name)) c.removed.push_back(name);
  }
  return c;
}

// Empty lists are left out. The width of 9 is the length of "unchanged", so the names line up:
// "added" is followed by four spaces of padding and the separating one.
void printChanges(const TargetSpec& spec, const Changes& c, const Lines& say) {
  say("{}: {} -> {}", spec.target, c.from.empty() ? "(new target)" : c.from, spec.version);
  const std::pair<const char*, const std::vector<std::string>*> kinds[] = {
      {"added", &c.added},
      {"removed", &c.removed},
      {"changed", &c.changed},
      {"unchanged", &c.unchanged}};
  for (auto [kind, names] : kinds) {
    if (!names->empty()) say("  {:<9} {}", kind, fmt::join(*names, ", "));
  }
}

// Unlike the printed form, empty lists stay in as empty arrays, and a target with no earlier
// version has null for "from", so a reader finds the same keys each time.
boost::json::object jsonOf(const Changes& c) {
  auto array = [](const std::vector<std::string>& names) {
    return boost::json::array(names.begin(), names.end());
  };
  boost::json::object out{{"added", array(c.added)},
                          {"removed", array(c.removed)},
                          {"changed", array(c.changed)},
                          {"unchanged", array(c.unchanged)}};
  out["from"] = c.from.empty() ? boost::json::value(nullptr) : boost::json::value(c.from);
  return out;
}

// The text is assembled by hand, so the same input gives the same bytes, with fields in a fixed
// order. Doubled braces in the formats print as single ones. The signature covers this exact text,
// including the final line feed, so it must not be reformatted after signing.
std::string manifestText(const TargetSpec& spec, const std::vector<install::Entry>& entries,
                         const selfupdate::PublicKey& key) {
  std::string out = fmt::format(
      "{{\n  \"chain\": {},\n  \"platform\": {},\n  \"version\": {},\n  \"artifacts\": [",
      jsonString(spec.chain), jsonString(spec.platform), jsonString(spec.version));
  for (size_t i = 0; i < entries.size(); i++) {
    const install::Entry& e = entries[i];
    // The comma goes in front of each entry but the first: two entries give "[", the first object,
    // ",", the second object. That way the last one needs no special case.
    out += fmt::format("{}\n    {{\n      \"name\": {},\n      \"sha256\": {},\n      \"size\": {}",
                       i == 0 ? "" : ",", jsonString(e.name), jsonString(e.sha256), e.size);
    // A mode of 0 stands for none given, and the field is then omitted.
    if (e.mode != 0) out += fmt::format(",\n      \"mode\": {}", e.mode);
    out += "\n    }";
  }
  return out + fmt::format("\n  ],\n  \"{}\": {}\n}}\n", signingKeyField, jsonString(keyText(key)));
}

// A text of exactly the maximum size passes. `dir` must not hold either file yet, as writeNew
// refuses an existing path, so each run needs its own staging folder.
base::Status stageSigned(const Signer& signer, const std::string& text, const std::string& dir) {
  if (static_cast<int64_t>(text.size()) > install::maxManifestSize) {
    return base::errorf("the manifest would be {} bytes; setups take at most {}", text.size(),
                        install::maxManifestSize);
  }
  auto sig = signer.key.sign(text);
  if (!sig) return sig.error();
  if (auto st = platform::makeDirs(dir); !st) return st;
  if (auto st = writeNew(platform::joinPath(dir, install::manifestName), text); !st) return st;
  return writeNew(platform::joinPath(dir, install::signatureName), *sig);
}

// The files are moved, not copied, so the staging folder no longer holds the pair afterwards. It
// has to be on the same file system as `dir` for a rename to work.
base::Status placeSigned(const std::string& staged, const std::string& dir, const Lines& say) {
  if (auto st = platform::makeDirs(dir); !st) return st;
  // Renamed back to back, signature first: a client that fetches between the two renames gets
  // a pair that does not verify and fails; the README says how servers close that moment.
  for (std::string_view name : {install::signatureName, install::manifestName}) {
    std::string dst = platform::joinPath(dir, name);
    if (auto st = platform::renameReplace(platform::joinPath(staged, name), dst); !st) return st;
    say("wrote {}", dst);
  }
  return {};
}

namespace {

// newPairFolder makes the folder that holds one signed pair of a linked target, beside its link:
// hidden, and named by the version and a counter.
base::Result<std::string> newPairFolder(const std::string& parent, const TargetSpec& spec) {
  for (int n = 1; n < 10000; n++) {
    std::string name = fmt::format(".{}.{}.{}", spec.platform, spec.version, n);
    std::error_code ec;
    // For a folder that exists, create_directory returns false without an error, so the loop tries
    // the next number: if the name ending in ".1" is taken, it tries ".2". Creating the folder is
    // also what claims it, so two runs cannot both get the same one. The bare name is returned, as
    // swapLink needs it.
    if (fs::create_directory(fs::path(parent) / name, ec)) return name;
    if (ec) return base::errorf("making {}/{}: {}", parent, name, ec.message());
  }
  return base::errorf("{} has no free folder name for {}", parent, spec.version);
}

// swapLink points `link` at `folder` (a name beside it) in one rename, and returns the folder it
// named before. A real folder there, from publishing without --atomic-link, is moved aside
// first: the one moment the target is missing.
base::Result<fs::path> swapLink(const fs::path& link, const std::string& folder, const Lines& say) {
  std::error_code ec;
  fs::path fresh = link.parent_path() / fmt::format(".{}.link", link.filename().string());
  // Clears a link that an interrupted run may have left, since create_symlink fails on an existing
  // name. The new link gets a temporary name first because creating a link cannot replace one,
  // while a rename can.
  fs::remove(fresh, ec);
  // The link holds only the folder's name, which is resolved from the link's own directory, so the
  // tree can be moved or copied as a whole.
  fs::create_symlink(folder, fresh, ec);
  if (ec) return base::errorf("making the link {}: {}", fresh.string(), ec.message());
  fs::path previous;
  // symlink_status looks at the link itself; plain status would follow it and report a directory,
  // sending an ordinary update into the branch that moves folders aside.
  fs::file_status status = fs::symlink_status(link, ec);
  if (fs::is_symlink(status)) {
    // If the link holds an absolute path, the / operator drops the parent and yields that path
    // alone, which placeTarget then leaves in place because its parent differs.
    previous = link.parent_path() / fs::read_symlink(link, ec);
  } else if (fs::is_directory(status)) {
    // A link cannot be renamed over a real directory, so the directory has to go first. An earlier
    // ".replaced" folder is deleted to free the name.
    previous = link.parent_path() / fmt::format(".{}.replaced", link.filename().string());
    fs::remove_all(previous, ec);
    fs::rename(link, previous, ec);
    if (ec) return base::errorf("moving {} aside: {}", link.string(), ec.message());
    say("moved the folder {} aside to link it from now on", link.string());
  }
  fs::rename(fresh, link, ec);
  if (ec) return base::errorf("linking {}: {}", link.string(), ec.message());
  return previous;
}

}  // namespace

// Without atomicLink the pair is renamed straight into the served folder. With it, the pair goes
// into a fresh hidden folder and one rename of the link then switches clients from the old pair to
// the new.
base::Status placeTarget(const TargetSpec& spec, const std::string& staged, const Lines& say) {
  std::string dir = servedDir(spec.out, spec.chain, spec.target, spec.platform);
  if (!spec.atomicLink) return placeSigned(staged, dir, say);
  std::string parent = platform::joinPath(platform::joinPath(spec.out, spec.chain), spec.target);
  if (auto st = platform::makeDirs(parent); !st) return st;
  auto folder = newPairFolder(parent, spec);
  if (!folder) return folder.error();
  // No link names this folder yet, so clients do not see the moment between the two renames. Both
  // must be done before swapLink runs.
  for (std::string_view name : {install::signatureName, install::manifestName}) {
    auto st =
        platform::renameReplace(platform::joinPath(staged, name),
                                platform::joinPath(platform::joinPath(parent, *folder), name));
    if (!st) return st;
  }
  auto previous = swapLink(fs::path(dir), *folder, say);
  if (!previous) return previous.error();
  say("linked {} to {}, which holds the manifest and its signature", dir, *folder);
  // Only a folder of this target's own making goes, never what another link named.
  std::string ours = "." + spec.platform + ".";
  std::error_code ec;
  // For platform "linux", both ".linux.1.2.0.1" and ".linux.replaced" start with ".linux." and are
  // removed. When nothing was there before, previous is empty and its parent does not match. An
  // error in the removal is not reported, because the link has already moved and the target is in
  // place.
  if (previous->parent_path() == fs::path(parent) &&
      previous->filename().string().starts_with(ours)) {
    fs::remove_all(*previous, ec);
  }
  return {};
}

// Reads the target back from the tree after placeTarget and checks it under the signer's keyring.
// Passing checks are printed as well as failing ones. A failure is not turned into an error status
// here, so the caller has to look at the returned Verified.
Verified verifyPlaced(const TargetSpec& spec, const Signer& signer, const Lines& say) {
  ReleaseAt at{spec.out, "", spec.chain, spec.platform, spec.target};
  return verifyRelease(signer.keyring, at, [&](const Check& c) {
    say("{:<5} {}: {}", c.ok ? "ok" : "FAIL", c.what, c.detail);
  });
}

}  // namespace release
