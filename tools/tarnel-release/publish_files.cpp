/*
 * Takes artifacts from the command's options to the version's folder. planArtifacts builds the
 * list and settles the names, checkFiles adds sizes, digestInputs adds digests and key blocks, and
 * matchPublished marks as kept what the folder serves already. stageArtifacts then compresses or
 * copies the others into staging, and placeArtifacts renames them into place. The steps share the
 * Artifact records and must run in this order: matchPublished compares with the digests of
 * digestInputs, and the last two skip whatever is marked as kept.
 */
#include "tools/tarnel-release/publish_files.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "agent/base/quote.h"
#include "agent/base/utf8.h"
#include "agent/install/expand.h"
#include "agent/install/fetch.h"
#include "agent/payload/payload.h"
#include "agent/platform/platform.h"
#include "tools/tarnel-release/release_tree.h"
#include "tools/tarnel-release/secrets.h"

namespace release {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view scriptName = "install.ps1";

// isUrlSafe reports whether a URL carries `c` as it is: the unreserved characters of RFC 3986.
bool isUrlSafe(char c) {
  // Plain ranges do not depend on the locale, and they refuse every byte of a non-ASCII character.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// checkName says why clients could not fetch an artifact under `name`. Beyond the fetcher's own
// test it refuses what a client cannot put into a URL unencoded (the fetcher encodes nothing)
// and what a Windows client could not store as one file of that name.
base::Status checkName(std::string_view name) {
  if (auto st = install::checkArtifactName(name); !st) return st;
  // A lone dot is made of URL-safe characters, so the loop below would not stop it.
  if (name == ".") return base::errorf("is not a file name");
  if (install::notArtifacts.contains(name)) {
    return base::errorf("is the name of the release's own manifest");
  }
  for (char c : name) {
    // Where char is signed, a byte from 0x80 up is negative and would pass for a control character
    // in the test below.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      return base::errorf("holds a control character (0x{:02x})", byte);
    }
    if (!isUrlSafe(c)) {
      return base::errorf(
          "holds {}, which a client cannot put into a URL as it is: use ASCII letters, digits, "
          "\".\", \"_\", \"-\" and \"~\"",
          base::quote(std::string(1, c)));
    }
  }
  if (name.ends_with('.')) return base::errorf("ends with \".\", which Windows drops");
  // A device name such as NUL is made of plain letters, so the loop above lets it through.
  if (!payload::isLocalName(name)) return base::errorf("is a device name");
  return {};
}

// Looks up the name as given, not as served, and minds case. Of two files with the same name it
// finds the first; checkCollisions refuses such a pair later. The pointer holds only while the
// list is not resized.
Artifact* findArtifact(std::vector<Artifact>& list, std::string_view name) {
  auto it =
      std::find_if(list.begin(), list.end(), [&](const Artifact& a) { return a.name == name; });
  return it == list.end() ? nullptr : &*it;
}

// parseMode reads NAME=OCTAL.
base::Result<std::pair<std::string, uint32_t>> parseMode(std::string_view spec) {
  // The last "=" splits the two. Without one, `digits` is empty and the spec is refused before
  // `eq` is used to cut the name.
  size_t eq = spec.rfind('=');
  std::string_view digits = eq == std::string_view::npos ? "" : spec.substr(eq + 1);
  uint64_t mode = 0;
  // Eleven octal digits are at most 33 bits, so an accepted length cannot overflow the 64-bit
  // `mode`; the test after the loop cuts it to 32 bits. 37777777777 is the largest mode taken, and
  // 40000000000 is refused.
  bool ok = !digits.empty() && digits.size() <= 11;
  for (char c : digits) {
    // Once false, `ok` stays false, so what a bad digit or an overlong text does to `mode` does
    // not matter. For 0755 the sum goes 0, 7, 61, 493.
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
  // Maps each lower-cased name to the index of the artifact that took it first.
  std::map<std::string, size_t> taken;
  for (size_t i = 0; i < list.size(); i++) {
    std::vector<std::string> names{list[i].served};
    // The test is on the served name, so a file given as .zst counts as compressed too.
    // agent.msi.zst takes agent.msi as well, and so clashes with a plain Agent.msi.
    if (list[i].served.ends_with(zstdSuffix)) {
      names.push_back(list[i].served.substr(0, list[i].served.size() - zstdSuffix.size()));
    }
    for (const std::string& name : names) {
      // emplace leaves an earlier holder in place, so the error can name both files.
      auto [at, fresh] = taken.emplace(base::toLowerText(name), i);
      if (fresh || at->second == i) continue;
      return base::errorf("artifacts {} and {} would both be {} on a client",
                          base::quote(list[at->second].file), base::quote(list[i].file),
                          base::quote(name));
    }
  }
  return {};
}

// checkScript refuses a release that the setup cannot install: it fetches exactly install.ps1
// from the release its target names, and does not look for a compressed one.
base::Status checkScript(std::vector<Artifact>& list) {
  Artifact* script = findArtifact(list, scriptName);
  if (script == nullptr) {
    return base::errorf(
        "the release has no install.ps1: setups fetch it from the release their target names, "
        "so every release carries it");
  }
  if (script->compress) {
    return base::errorf(
        "--zstd install.ps1: setups fetch exactly install.ps1, so it is served uncompressed");
  }
  return {};
}

// Runs before the served names are set, since `compress` decides them. An option that matches no
// file is an error, so a mistyped --zstd cannot quietly publish the file uncompressed. A mode
// given twice for one artifact ends as the last one.
base::Status applyOptions(const ArtifactOptions& o, std::vector<Artifact>& list) {
  for (const std::string& name : o.zstd) {
    Artifact* art = findArtifact(list, name);
    if (art == nullptr) return base::errorf("--zstd {}: no FILE has that name", base::quote(name));
    art->compress = true;
  }
  for (const std::string& spec : o.modes) {
    auto mode = parseMode(spec);
    if (!mode) return mode.error();
    Artifact* art = findArtifact(list, mode->first);
    if (art == nullptr) {
      return base::errorf("--mode {}: no FILE has that name", base::quote(mode->first));
    }
    art->mode = mode->second;
  }
  for (const std::string& named : o.keyMaterial) {
    // Unlike the other two options, this one also takes the file's path as given on the command
    // line.
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const Artifact& a) { return a.name == named || a.file == named; });
    if (it == list.end()) {
      return base::errorf("--allow-key-material {}: no FILE has that name", base::quote(named));
    }
    it->keyMaterialAllowed = true;
  }
  return {};
}

// keep records that `art` is served as `dst` already.
base::Status keep(Artifact& art, const std::string& dst, Progress& progress) {
  progress.start("comparing " + dst, art.size);
  // Compares what clients end up with: a compressed file is expanded first, since the same content
  // compressed at another level gives other bytes.
  auto content = art.compress ? digestExpanded(dst, progress) : digestFile(dst, progress);
  if (!content) return content.error();
  if (content->sha256 != art.input.sha256) {
    return base::errorf(
        "{} is published already with other content; a published file is never replaced, so "
        "publish this as a new version",
        dst);
  }
  progress.finish("the same content");
  Progress quiet;
  // The manifest lists the bytes served, so a compressed file is digested again as it lies; for an
  // uncompressed one the digest above is already that.
  auto served = art.compress ? digestFile(dst, quiet) : content;
  if (!served) return served.error();
  art.kept = true;
  art.entry = {art.served, served->sha256, served->size, art.mode};
  return {};
}

}  // namespace

base::Result<std::vector<Artifact>> planArtifacts(const ArtifactOptions& o) {
  std::vector<Artifact> list;
  for (const std::string& file : o.files) {
    Artifact art;
    art.file = file;
    // Drops the folders: build/agent.msi becomes agent.msi.
    art.name = fs::path(file).filename().string();
    list.push_back(std::move(art));
  }
  if (auto st = applyOptions(o, list); !st) return st.error();
  for (Artifact& art : list) {
    // With --zstd, agent.msi is served as agent.msi.zst. Both names are checked below, since a
    // client stores the expanded file too.
    art.served = art.compress ? art.name + std::string(zstdSuffix) : art.name;
    for (const std::string& name : {art.name, art.served}) {
      if (auto st = checkName(name); !st) {
        return base::errorf("artifact name {} (of {}) {}", base::quote(name), base::quote(art.file),
                            st.error());
      }
    }
  }
  if (auto st = checkCollisions(list); !st) return st.error();
  if (auto st = checkScript(list); !st) return st.error();
  return list;
}

base::Status checkFiles(std::vector<Artifact>& list) {
  for (Artifact& art : list) {
    if (auto st = checkNotKeyName(art.file, art.file); !st) return st;
    // Opened before the type is tested, so that a missing file gives the error of opening it and
    // not "is not a file".
    auto f = platform::openRead(art.file);
    if (!f) return f.error();
    std::error_code ec;
    if (!fs::is_regular_file(art.file, ec)) return base::errorf("{} is not a file", art.file);
    auto size = f->size();
    if (!size) return size.error();
    // The limit holds for the input even when it will be compressed; stageArtifacts applies it
    // again to the result.
    if (*size > static_cast<uint64_t>(install::maxArtifactSize)) {
      return base::errorf("{} is {} bytes; setups take artifacts of at most {} bytes", art.file,
                          *size, install::maxArtifactSize);
    }
    art.size = *size;
  }
  return {};
}

base::Status digestInputs(std::vector<Artifact>& list, Progress& progress) {
  for (Artifact& art : list) {
    progress.start("checking " + art.file, art.size);
    auto scanned = scanInput(art.file, progress);
    if (!scanned) return scanned.error();
    // Without the artifact's --allow-key-material a key block ends the publish here, before
    // anything is staged. With it, the block is kept in the record, so that it can be reported.
    if (scanned->keyBlock && !art.keyMaterialAllowed) {
      return keyMaterialRefusal(art.file, *scanned->keyBlock, art.name);
    }
    progress.finish(scanned->keyBlock ? "a private key block, allowed" : "no private key in it");
    // The digest of the file as given, before any compression; keep compares with it.
    art.input = scanned->digest;
    art.keyBlock = scanned->keyBlock;
  }
  return {};
}

base::Status matchPublished(std::vector<Artifact>& list, const std::string& dir,
                            Progress& progress) {
  for (Artifact& art : list) {
    // The form not asked for now. If agent.msi was published plain and now comes with --zstd,
    // `other` is agent.msi, and finding it refuses the publish.
    std::string other = art.compress ? art.name : art.name + std::string(zstdSuffix);
    if (platform::exists(platform::joinPath(dir, other))) {
      return base::errorf(
          "{} serves {} already; publishing {} {} would leave two copies of it in the version: "
          "{} as before, or publish a new version",
          dir, other, art.name, art.compress ? "compressed" : "uncompressed",
          art.compress ? "leave out --zstd " + art.name : "give --zstd " + art.name);
    }
    std::string dst = platform::joinPath(dir, art.served);
    // What the folder lacks stays unmarked and is staged later; for a new version that is the
    // whole list.
    if (!platform::exists(dst)) continue;
    if (auto st = keep(art, dst, progress); !st) return st;
  }
  return {};
}

namespace {

// stagingStep names the staging of `staged` for its progress: the files compressed, or copied
// when none is, by name when there are one or two.
std::string stagingStep(const std::vector<Artifact*>& staged) {
  bool compressing = std::any_of(staged.begin(), staged.end(), [](auto* a) { return a->compress; });
  std::vector<std::string> files;
  for (const Artifact* art : staged) {
    // When something is compressed, the files merely copied go unnamed: agent.msi with --zstd
    // beside install.ps1 gives "compressing agent.msi".
    if (art->compress == compressing) files.push_back(art->file);
  }
  std::string what = files.size() <= 2 ? fmt::format("{}", fmt::join(files, ", "))
                                       : counted(files.size(), "artifact", "artifacts");
  return (compressing ? "compressing " : "copying ") + what;
}

}  // namespace

base::Status stageArtifacts(std::vector<Artifact>& list, const std::string& staging, int level,
                            Progress& progress) {
  // Runs parallel to `jobs`: result i of serveAll belongs to staged[i]. The pointers lead into
  // `list`, which must not be resized meanwhile.
  std::vector<Artifact*> staged;
  std::vector<ServeJob> jobs;
  uint64_t total = 0;
  for (Artifact& art : list) {
    if (art.kept) continue;
    staged.push_back(&art);
    jobs.push_back({art.file, platform::joinPath(staging, art.served), art.compress, art.size});
    total += art.size;
  }
  // With every artifact kept there is no step to show, and keep has filled the entries already.
  if (staged.empty()) return {};
  progress.start(stagingStep(staged), total);
  auto served = serveAll(jobs, level, progress);
  if (!served) return served.error();
  uint64_t sum = 0;
  for (size_t i = 0; i < staged.size(); i++) {
    const Served& s = (*served)[i];
    // Content that does not compress can come out larger than it went in, so passing checkFiles is
    // not enough.
    if (s.size > install::maxArtifactSize) {
      return base::errorf("{} would be served as {} bytes; setups take at most {}", staged[i]->file,
                          s.size, install::maxArtifactSize);
    }
    // From here on the artifact has its final digest and size, which the manifests list; before
    // this, a new artifact's entry is empty.
    staged[i]->entry = {staged[i]->served, s.sha256, s.size, staged[i]->mode};
    sum += static_cast<uint64_t>(s.size);
  }
  progress.finish(fmt::format("{} served", sizeText(sum)));
  return {};
}

base::Status placeArtifacts(const std::vector<Artifact>& list, const std::string& staging,
                            const std::string& dir, const Lines& say) {
  if (auto st = platform::makeDirs(dir); !st) return st;
  for (const Artifact& art : list) {
    std::string dst = platform::joinPath(dir, art.served);
    if (art.kept) {
      say("kept {} (published before, same content)", dst);
      continue;
    }
    // A rename puts the finished file in place without copying it, which works only within one
    // file system. If a later one fails, the files moved before it stay; the next publish finds
    // them in matchPublished and keeps them if their content is the same.
    if (auto st = platform::renameReplace(platform::joinPath(staging, art.served), dst); !st) {
      return base::errorf(
          "moving {} into {}: {} (the staging folder and OUT must be on one file "
          "system: see --staging)",
          art.served, dir, st.error());
    }
    say("wrote {}", dst);
  }
  return {};
}

// Gives names with any .zst suffix, the form in which manifests list artifacts.
std::vector<std::string> servedNames(const std::vector<Artifact>& list) {
  std::vector<std::string> names;
  for (const Artifact& art : list) names.push_back(art.served);
  return names;
}

}  // namespace release
