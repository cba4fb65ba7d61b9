// publish: lays out a release for a static HTTPS server. The artifacts go under
// CHAIN/VERSION/PLATFORM/, the signed manifest that lists them under CHAIN/TARGET/PLATFORM/.
#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/base/quote.h"
#include "agent/base/utf8.h"
#include "agent/install/fetch.h"
#include "agent/install/manifest.h"
#include "agent/payload/payload.h"
#include "agent/platform/platform.h"
#include "tools/tarnel-release/artifact_files.h"
#include "tools/tarnel-release/commands.h"
#include "tools/tarnel-release/signing.h"

namespace release {
namespace {

struct PublishArgs {
  std::string chain, platform, version, target, key, out;
  std::vector<std::string> zstd;   // artifact names to serve compressed
  std::vector<std::string> modes;  // NAME=OCTAL
  std::vector<std::string> files;
};

// Artifact is one file to publish and how it is served.
struct Artifact {
  std::string file;    // as given
  std::string name;    // its file name, which --zstd and --mode refer to
  std::string served;  // the name on the server: `name`, plus ".zst" when compressed
  bool compress = false;
  uint32_t mode = 0;
};

constexpr std::string_view zstdSuffix = ".zst";

base::Status checkSegments(const PublishArgs& a) {
  const std::pair<const char*, const std::string*> segments[] = {{"chain", &a.chain},
                                                                 {"platform", &a.platform},
                                                                 {"version", &a.version},
                                                                 {"target", &a.target}};
  for (auto [what, value] : segments) {
    if (install::validSegment(*value)) continue;
    return base::errorf(
        "bad {} name {}: use 1 to 128 ASCII letters, digits, \".\", \"_\" and \"-\", not "
        "starting with \".\"",
        what, base::quote(*value));
  }
  return {};
}

// checkName says why clients could not fetch an artifact under `name`. Beyond the fetcher's own
// test it refuses what a Windows client could not store as one file.
base::Status checkName(std::string_view name) {
  if (auto st = install::checkArtifactName(name); !st) return st;
  if (name == ".") return base::errorf("is not a file name");
  if (install::notArtifacts.contains(name)) {
    return base::errorf("is the name of the release's own manifest");
  }
  if (base::toValidUtf8(name) != name) return base::errorf("is not valid UTF-8");
  if (!setup::isLocalName(name)) return base::errorf("is a device name or names a stream");
  return {};
}

std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Artifact* findArtifact(std::vector<Artifact>& list, std::string_view name) {
  auto it =
      std::find_if(list.begin(), list.end(), [&](const Artifact& a) { return a.name == name; });
  return it == list.end() ? nullptr : &*it;
}

// parseMode reads NAME=OCTAL.
base::Result<std::pair<std::string, uint32_t>> parseMode(std::string_view spec) {
  size_t eq = spec.rfind('=');
  std::string_view digits = eq == std::string_view::npos ? "" : spec.substr(eq + 1);
  uint64_t mode = 0;
  bool ok = !digits.empty() && digits.size() <= 11;
  for (char c : digits) {
    ok = ok && c >= '0' && c <= '7';
    mode = mode * 8 + static_cast<uint64_t>(c - '0');
  }
  if (!ok || mode > UINT32_MAX) {
    return base::errorf("--mode {}: write NAME=OCTAL, such as install.ps1=0755", base::quote(spec));
  }
  return std::pair{std::string(spec.substr(0, eq)), static_cast<uint32_t>(mode)};
}

// checkCollisions refuses two artifacts that a client would store under one name: the names
// are compared as a case-insensitive file system does, and a compressed artifact takes both
// its served name and the name it expands to.
base::Status checkCollisions(const std::vector<Artifact>& list) {
  std::map<std::string, size_t> taken;
  for (size_t i = 0; i < list.size(); i++) {
    std::vector<std::string> names{list[i].served};
    if (list[i].served.ends_with(zstdSuffix)) {
      names.push_back(list[i].served.substr(0, list[i].served.size() - zstdSuffix.size()));
    }
    for (const std::string& name : names) {
      auto [at, fresh] = taken.emplace(base::toLowerText(name), i);
      if (fresh || at->second == i) continue;
      return base::errorf("artifacts {} and {} would both be {} on a client",
                          base::quote(list[at->second].file), base::quote(list[i].file),
                          base::quote(name));
    }
  }
  return {};
}

base::Result<std::vector<Artifact>> planArtifacts(const PublishArgs& a) {
  std::vector<Artifact> list;
  for (const std::string& file : a.files) {
    Artifact art;
    art.file = file;
    art.name = baseName(file);
    list.push_back(std::move(art));
  }
  for (const std::string& name : a.zstd) {
    Artifact* art = findArtifact(list, name);
    if (art == nullptr) return base::errorf("--zstd {}: no FILE has that name", base::quote(name));
    art->compress = true;
  }
  for (const std::string& spec : a.modes) {
    auto mode = parseMode(spec);
    if (!mode) return mode.error();
    Artifact* art = findArtifact(list, mode->first);
    if (art == nullptr) {
      return base::errorf("--mode {}: no FILE has that name", base::quote(mode->first));
    }
    art->mode = mode->second;
  }
  for (Artifact& art : list) {
    art.served = art.compress ? art.name + std::string(zstdSuffix) : art.name;
    for (const std::string& name : {art.name, art.served}) {
      if (auto st = checkName(name); !st) {
        return base::errorf("artifact name {} (of {}) {}", base::quote(name), base::quote(art.file),
                            st.error());
      }
    }
  }
  if (auto st = checkCollisions(list); !st) return st.error();
  return list;
}

// jsonString writes `s` as a JSON string: quotes, backslashes and control characters escaped,
// everything else (valid UTF-8) as it is.
std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// manifestJson writes the manifest with its keys in record order, leaving out the optional
// keys whose value is empty.
std::string manifestJson(const install::Manifest& m) {
  std::string out = fmt::format(
      "{{\n  \"chain\": {},\n  \"platform\": {},\n  \"version\": {},\n  \"artifacts\": [",
      jsonString(m.Chain), jsonString(m.Platform), jsonString(m.Version));
  for (size_t i = 0; i < m.Artifacts.size(); i++) {
    const install::Entry& e = m.Artifacts[i];
    out += fmt::format("{}\n    {{\n      \"name\": {},\n      \"sha256\": {},\n      \"size\": {}",
                       i == 0 ? "" : ",", jsonString(e.Name), jsonString(e.SHA256), e.Size);
    if (e.Mode != 0) out += fmt::format(",\n      \"mode\": {}", e.Mode);
    out += "\n    }";
  }
  return out + "\n  ]\n}\n";
}

// stageArtifacts writes every artifact into the staging folder as it will be served.
base::Result<std::vector<install::Entry>> stageArtifacts(const std::vector<Artifact>& list,
                                                         const std::string& staging) {
  std::vector<install::Entry> entries;
  for (const Artifact& art : list) {
    std::string dst = platform::joinPath(staging, art.served);
    auto served = art.compress ? compressServed(art.file, dst) : copyServed(art.file, dst);
    if (!served) return base::errorf("{}: {}", art.file, served.error());
    entries.push_back({art.served, served->sha256, served->size, art.mode});
  }
  return entries;
}

base::Status writeNew(const std::string& path, std::string_view bytes) {
  auto f = platform::createFile(path, 0644, platform::Create::exclusive);
  if (!f) return f.error();
  if (auto st = f->write(bytes); !st) return st;
  return f->close();
}

// alreadyPublished reports whether `dst` holds the bytes of `e` already. Anything else there
// is refused: clients that trust an older manifest may still fetch it.
base::Result<bool> alreadyPublished(const std::string& dst, const install::Entry& e) {
  if (!platform::exists(dst)) return false;
  auto there = digestFile(dst);
  if (!there) return there.error();
  if (there->sha256 == e.SHA256 && there->size == e.Size) return true;
  return base::errorf(
      "{} is published already with other bytes; a published file is never replaced", dst);
}

// placeArtifacts moves the staged artifacts into `dir`, keeping the ones published before
// with the same bytes. Every one is checked before the first moves.
base::Status placeArtifacts(const std::vector<install::Entry>& entries, const std::string& staging,
                            const std::string& dir) {
  std::vector<bool> keep;
  for (const install::Entry& e : entries) {
    auto published = alreadyPublished(platform::joinPath(dir, e.Name), e);
    if (!published) return published.error();
    keep.push_back(*published);
  }
  if (auto st = platform::makeDirs(dir); !st) return st;
  for (size_t i = 0; i < entries.size(); i++) {
    std::string dst = platform::joinPath(dir, entries[i].Name);
    if (keep[i]) {
      fmt::print("kept {} (published before, same bytes)\n", dst);
      continue;
    }
    if (auto st = platform::renameReplace(platform::joinPath(staging, entries[i].Name), dst); !st) {
      return st;
    }
    fmt::print("wrote {}\n", dst);
  }
  return {};
}

// placeManifest moves the signed manifest into `dir`, replacing the target's older one; the
// signature follows right after, so the pair is mismatched only for that moment.
base::Status placeManifest(const std::string& staging, const std::string& dir) {
  if (auto st = platform::makeDirs(dir); !st) return st;
  for (const char* name : {"manifest.json", "manifest.json.sig"}) {
    std::string dst = platform::joinPath(dir, name);
    if (auto st = platform::renameReplace(platform::joinPath(staging, name), dst); !st) return st;
    fmt::print("wrote {}\n", dst);
  }
  return {};
}

std::string releaseDir(const PublishArgs& a, const std::string& middle) {
  return platform::joinPath(platform::joinPath(platform::joinPath(a.out, a.chain), middle),
                            a.platform);
}

base::Status publish(const PublishArgs& a) {
  if (auto st = checkSegments(a); !st) return st;
  auto artifacts = planArtifacts(a);
  if (!artifacts) return artifacts.error();
  auto key = readSigningKey(a.key);
  if (!key) return key.error();
  if (auto st = platform::makeDirs(a.out); !st) return st;
  auto dir = platform::makeUniqueDir(a.out, ".publish-");
  if (!dir) return dir.error();
  // The release is made here before anything moves into place; it goes on every way out.
  platform::ScratchDir staging(*dir);

  auto entries = stageArtifacts(*artifacts, staging.path());
  if (!entries) return entries.error();
  install::Manifest m;
  m.Chain = a.chain;
  m.Platform = a.platform;
  m.Version = a.version;
  m.Artifacts = std::move(*entries);
  std::string manifest = manifestJson(m);
  auto sig = signEd25519(key->get(), manifest);
  if (!sig) return sig.error();
  if (auto st = writeNew(platform::joinPath(staging.path(), "manifest.json"), manifest); !st)
    return st;
  if (auto st = writeNew(platform::joinPath(staging.path(), "manifest.json.sig"), *sig); !st) {
    return st;
  }
  if (auto st = placeArtifacts(m.Artifacts, staging.path(), releaseDir(a, a.version)); !st)
    return st;
  return placeManifest(staging.path(), releaseDir(a, a.target));
}

}  // namespace

Command addPublish(CLI::App& app) {
  CLI::App* sub =
      app.add_subcommand("publish", "Lay out a signed release for a static HTTPS server in OUT");
  auto a = std::make_shared<PublishArgs>();
  sub->add_option("--chain", a->chain, "Release chain, such as tarnel")->required();
  sub->add_option("--platform", a->platform, "Platform, such as windows-amd64")->required();
  sub->add_option("--version", a->version, "Release version, such as 1.4.2")->required();
  sub->add_option("--target", a->target, "Release target that gets this version, such as stable")
      ->required();
  sub->add_option("--key", a->key, "The private release key (release.key from keygen)")->required();
  sub->add_option("--out", a->out, "Root folder of the server's files (made if missing)")
      ->required();
  sub->add_option("--zstd", a->zstd, "Serve the artifact NAME Zstandard-compressed, as NAME.zst")
      ->type_name("NAME")
      ->allow_extra_args(false);
  sub->add_option("--mode", a->modes, "Permission bits (octal) of the artifact NAME on clients")
      ->type_name("NAME=OCTAL")
      ->allow_extra_args(false);
  sub->add_option("FILE", a->files, "Artifact files, each named by its file name")->required();
  sub->footer(
      "Writes every FILE to OUT/CHAIN/VERSION/PLATFORM/, then OUT/CHAIN/TARGET/PLATFORM/"
      "manifest.json, which lists them with the SHA-256 and size of the bytes served, and "
      "manifest.json.sig, its raw Ed25519 signature. --zstd and --mode may be given once per "
      "artifact. Names that clients refuse, or that two artifacts would share on a client, are "
      "refused. Everything is made in a staging folder inside OUT first, so a refusal leaves the "
      "tree as it was. A published artifact is never replaced: one that exists already must have "
      "the same bytes, so a release can be published again to another target. The target's "
      "manifest is replaced.\n\nExample:\n  tarnel-release publish --chain tarnel --platform "
      "windows-amd64 --version 1.4.2 --target stable --key keys/release.key --out site "
      "--zstd agent.msi install.ps1 build/agent.msi");
  return {sub, [a] {
            auto st = publish(*a);
            if (!st) return base::Status(base::errorf("publish: {}", st.error()));
            return st;
          }};
}

}  // namespace release
