// pack: a setup in one step, the setup program with a ZIP payload appended: built from a
// folder, or a given ZIP as it is. Both are held to the rules the setup unpacks by.
#include <fmt/core.h>
#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/base/quote.h"
#include "agent/base/utf8.h"
#include "agent/payload/payload.h"
#include "agent/payload/zip_format.h"
#include "agent/platform/platform.h"
#include "tools/tarnel-release/commands.h"
#include "tools/tarnel-release/keys.h"
#include "tools/tarnel-release/secrets.h"
#include "tools/tarnel-release/setup_image.h"
#include "tools/tarnel-release/shared.h"
#include "tools/tarnel-release/zipwrite.h"

namespace release {
namespace {

namespace fs = std::filesystem;

struct PackArgs {
  std::string program, folder, zip, out;
  std::vector<std::string> keyMaterial;  // payload files that may hold a private key block
  bool dryRun = false;
  bool json = false;
};

// FolderEntry is one entry of a payload made from a folder.
struct FolderEntry {
  std::string name;  // "/" separators; a folder's ends with "/"
  fs::path path;
  bool folder = false;
};

// nameProblem says why the setup would refuse the entry `name` (as stored), or is empty.
std::string_view nameProblem(std::string name) {
  if (base::toValidUtf8(name) != name) return "is not valid UTF-8";
  std::replace(name.begin(), name.end(), '/', '\\');
  if (!payload::isLocalName(name)) {
    return "is not a path inside the payload (absolute, \"..\", a drive, a stream or a device "
           "name)";
  }
  return {};
}

// checkProgram refuses what is not the setup program as the build made it: another file or
// program, a program that is signed already (a payload appended now would lie behind the
// certificate table, outside the part of the file the setup searches), or a packed setup.
base::Status checkProgram(const platform::File& program) {
  if (imageKind(program).empty()) return base::errorf("is not a program image (PE or ELF)");
  auto info = buildInfo(program);
  if (!info) return info.error();
  if (!*info) {
    return base::errorf(
        "is not a Tarnel setup program (it holds no setup build record): give the tarnel-setup "
        "program the build made");
  }
  auto size = program.size();
  if (!size) return size.error();
  auto end = payload::archiveLimit(program, *size);
  if (!end) return base::errorf("reading the program's header: {}", end.error());
  if (*end != *size) {
    return base::errorf(
        "the program is signed already, so the setup would not find a payload appended now: "
        "pack the unsigned program, then sign the packed setup");
  }
  if (auto z = payload::carried(program, *size)) {
    return base::errorf(
        "carries a payload already ({}): pack the setup program as the build made it, not a "
        "packed setup",
        counted(z->entries.size(), "entry", "entries"));
  }
  return {};
}

// walk lists the entries under `dir`, whose names begin with `prefix`, in name order. An empty
// folder gets an entry of its own; other folders come with their files.
base::Status walk(const fs::path& dir, const std::string& prefix, std::vector<FolderEntry>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> children;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    children.push_back(*it);
  }
  if (ec) return base::errorf("reading {}: {}", dir.string(), ec.message());
  if (children.empty() && !prefix.empty()) out.push_back({prefix, dir, true});
  std::sort(children.begin(), children.end());
  for (const fs::directory_entry& child : children) {
    std::string name = prefix + child.path().filename().string();
    fs::file_status st = child.status(ec);  // through a symbolic link
    if (fs::is_regular_file(st)) {
      out.push_back({name, child.path(), false});
    } else if (fs::is_directory(st) && !child.is_symlink(ec)) {
      if (auto walked = walk(child.path(), name + "/", out); !walked) return walked;
    } else {
      return base::errorf("{} is neither a file nor a folder (links to folders are not followed)",
                          child.path().string());
    }
  }
  return {};
}

base::Result<std::vector<FolderEntry>> folderEntries(const std::string& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return base::errorf("{} is not a folder", folder);
  std::vector<FolderEntry> entries;
  if (auto st = walk(folder, "", entries); !st) return st.error();
  for (const FolderEntry& e : entries) {
    if (auto problem = nameProblem(e.name); !problem.empty()) {
      return base::errorf("{}: entry {} {}", folder, base::quote(e.name), problem);
    }
  }
  return entries;
}

base::Status writeFolderZip(const std::vector<FolderEntry>& entries, base::Writer& out) {
  ZipWriter zip(out);
  for (const FolderEntry& e : entries) {
    if (e.folder) {
      if (auto st = zip.addFolder(e.name); !st) return st;
      continue;
    }
    auto in = platform::openRead(e.path.string());
    if (!in) return in.error();
    if (auto st = zip.addFile(e.name, *in); !st) return base::errorf("{}: {}", e.name, st.error());
  }
  return zip.finish();
}

// copyRest copies what is left of `in` into `out`.
base::Status copyRest(platform::File& in, base::Writer& out) {
  if (auto n = base::copy(in, out); !n) return n.error();
  return {};
}

// Payload is what a setup is to carry: its entry names, the files that hold the content of its
// file entries (to check them by), and how it is written.
struct Payload {
  std::vector<std::string> names;
  std::vector<FolderEntry> files;
  std::function<base::Status(base::Writer&)> write;
};

base::Result<Payload> folderPayload(const std::string& folder) {
  auto listed = folderEntries(folder);
  if (!listed) return listed.error();
  Payload p;
  for (const FolderEntry& e : *listed) {
    p.names.push_back(e.name);
    if (!e.folder) p.files.push_back(e);
  }
  p.write = [entries = std::move(*listed)](base::Writer& out) {
    return writeFolderZip(entries, out);
  };
  return p;
}

// checkZipEntry refuses an entry the setup would not unpack.
base::Status checkZipEntry(const payload::ZipEntry& e) {
  if (auto problem = nameProblem(e.name); !problem.empty()) {
    return base::errorf("entry {} {}", base::quote(e.name), problem);
  }
  if (e.method != payload::zip::methodStored && e.method != payload::zip::methodDeflated) {
    return base::errorf(
        "entry {} uses compression method {}; the setup unpacks stored and deflated entries only",
        base::quote(e.name), e.method);
  }
  if ((e.flags & payload::zip::flagEncrypted) != 0) {
    return base::errorf("entry {} is encrypted", base::quote(e.name));
  }
  return {};
}

// zipPayload opens a ZIP file with the setup's own reader, checks every entry as the setup
// would unpack it, and unpacks it with the setup's own code into `scratch`, where its files can
// be checked. The ZIP itself is appended as it is.
base::Result<Payload> zipPayload(platform::File& zip, const std::string& scratch) {
  auto size = zip.size();
  if (!size) return size.error();
  auto z = payload::openZip(zip, *size);
  if (!z) return base::errorf("{}: {}", zip.path(), z.error());
  Payload p;
  for (const payload::ZipEntry& e : z->entries) {
    if (auto st = checkZipEntry(e); !st) return base::errorf("{}: {}", zip.path(), st.error());
    p.names.push_back(e.name);
  }
  if (auto st = payload::extract(*z, scratch); !st) {
    return base::errorf("{}: the setup could not unpack it: {}", zip.path(), st.error());
  }
  std::vector<FolderEntry> unpacked;
  if (auto st = walk(scratch, "", unpacked); !st) return st.error();
  for (FolderEntry& e : unpacked) {
    if (!e.folder) p.files.push_back(std::move(e));
  }
  p.write = [&zip](base::Writer& out) { return copyRest(zip, out); };
  return p;
}

// checkInstallable refuses a payload the setup could do nothing with: it installs from
// install.ps1, or online with the release key keyring.pem, which must then hold keys the
// setup takes.
base::Status checkInstallable(const Payload& p) {
  auto has = [&](std::string_view name) {
    return std::find(p.names.begin(), p.names.end(), name) != p.names.end();
  };
  if (has("install.ps1")) return {};
  if (!has("keyring.pem")) {
    return base::errorf("the payload carries neither install.ps1 nor keyring.pem at its root");
  }
  for (const FolderEntry& e : p.files) {
    if (e.name != "keyring.pem") continue;
    auto pem = platform::readFile(e.path.string());
    if (!pem) return pem.error();
    if (auto ring = keyringOf(*pem, "the payload's keyring.pem"); !ring) return ring.error();
  }
  return {};
}

// AllowedFile is a payload file that --allow-key-material names, and the key block it holds.
struct AllowedFile {
  std::string name;
  std::optional<KeyBlock> block;
};

// allows reports whether --allow-key-material `named` names the payload file `e`: by its name
// in the payload, or by its path under --folder.
bool allows(const std::string& named, const FolderEntry& e) {
  return named == e.name || fs::path(named).lexically_normal() == e.path.lexically_normal();
}

// checkSecrets refuses a payload that would carry a private key, unless the file that holds it
// is allowed to; it returns the files allowed.
base::Result<std::vector<AllowedFile>> checkSecrets(const Payload& p,
                                                    const std::vector<std::string>& allowed) {
  for (const std::string& named : allowed) {
    if (std::none_of(p.files.begin(), p.files.end(),
                     [&](const FolderEntry& e) { return allows(named, e); })) {
      return base::errorf(
          "--allow-key-material {}: the payload has no such file (name it as the payload stores "
          "it, such as lib/libtls.so)",
          base::quote(named));
    }
  }
  std::vector<AllowedFile> out;
  for (const FolderEntry& e : p.files) {
    std::string shown = "the payload's " + e.name;
    if (auto st = checkNotKeyName(e.path.string(), shown); !st) return st.error();
    auto found = privateKeyIn(e.path.string());
    if (!found) return found.error();
    if (std::any_of(allowed.begin(), allowed.end(),
                    [&](const std::string& named) { return allows(named, e); })) {
      out.push_back({e.name, *found});
    } else if (*found) {
      return keyMaterialRefusal(shown, **found, e.name);
    }
  }
  return out;
}

// sayAllowed says what each payload file that --allow-key-material names holds, and returns the
// names of those that hold a key block.
std::vector<std::string> sayAllowed(const std::vector<AllowedFile>& allowed, const Lines& say,
                                    boost::json::object& report) {
  std::vector<std::string> names;
  boost::json::array listed;
  for (const AllowedFile& f : allowed) {
    boost::json::object o{{"name", f.name}, {"label", nullptr}, {"offset", nullptr}};
    if (f.block) {
      say("--allow-key-material: the payload's {} {}; packed all the same", f.name,
          keyBlockText(*f.block));
      names.push_back(f.name);
      o["label"] = f.block->label;
      o["offset"] = f.block->offset;
    } else {
      say("--allow-key-material: the payload's {} holds no private key block", f.name);
    }
    listed.push_back(std::move(o));
  }
  if (!listed.empty()) report["allowed_key_material"] = std::move(listed);
  return names;
}

// readBack opens the finished setup as the setup itself will and returns its entry names.
base::Result<std::vector<std::string>> readBack(const std::string& path) {
  auto f = platform::openRead(path);
  if (!f) return f.error();
  auto size = f->size();
  if (!size) return size.error();
  auto z = payload::carried(*f, *size);
  if (!z) return z.error();
  std::vector<std::string> names;
  for (const payload::ZipEntry& e : z->entries) names.push_back(e.name);
  return names;
}

// writeSetup creates `out` (never over an existing file), writes the program and the payload
// into it, and checks that the setup finds the payload's entries there. A failed setup is
// removed.
base::Status writeSetup(const std::string& out, platform::File& program,
                        const std::function<base::Status(base::Writer&)>& payload,
                        const std::vector<std::string>& names) {
  auto f = platform::createFile(out, 0755, platform::Create::exclusive);
  if (!f) return base::errorf("{} (an existing file is never overwritten)", f.error());
  base::Status st = copyRest(program, *f);
  if (st) st = payload(*f);
  if (base::Status closed = f->close(); st) st = closed;
  if (st) {
    auto found = readBack(out);
    if (!found) {
      st = base::errorf("the setup would not find the payload: {}", found.error());
    } else if (*found != names) {
      st = base::errorf("the setup would find other entries than were packed");
    }
  }
  if (!st) base::ignore(platform::removeFile(out));
  return st;
}

// entriesJson lists the payload's entries, each with its size, or null for a folder.
boost::json::array entriesJson(const Payload& p) {
  boost::json::array out;
  for (const std::string& name : p.names) {
    auto file = std::find_if(p.files.begin(), p.files.end(),
                             [&](const FolderEntry& e) { return e.name == name; });
    std::error_code ec;
    out.push_back({{"name", name},
                   {"size", file == p.files.end() ? boost::json::value(nullptr)
                                                  : boost::json::value(static_cast<uint64_t>(
                                                        fs::file_size(file->path, ec)))}});
  }
  return out;
}

void printPlan(const PackArgs& a, const Payload& p, const Lines& say) {
  say("would write {}: {} with {} appended:", a.out, a.program,
      counted(p.names.size(), "payload entry", "payload entries"));
  for (const boost::json::value& e : entriesJson(p)) {
    const boost::json::value& size = e.at("size");
    say("  {:<40} {}", std::string_view(e.at("name").as_string()),
        size.is_null() ? "folder" : sizeText(size.to_number<uint64_t>()));
  }
}

base::Status pack(const PackArgs& a, const Lines& say, boost::json::object& report) {
  if (a.folder.empty() == a.zip.empty()) return base::errorf("give either --folder or --zip");
  // Checked before the payload is read, and so that a dry run refuses what the write would.
  if (platform::exists(a.out)) {
    return base::errorf("{} exists (an existing file is never overwritten)", a.out);
  }
  auto program = platform::openRead(a.program);
  if (!program) return program.error();
  if (auto st = checkProgram(*program); !st) return base::errorf("{}: {}", a.program, st.error());

  auto made = platform::makeUniqueDir(platform::tempDir(), "tarnel-pack-");
  if (!made) return made.error();
  platform::ScratchDir scratch(*made);
  platform::File zip;
  base::Result<Payload> p = base::errorf("no payload");
  if (!a.folder.empty()) {
    p = folderPayload(a.folder);
  } else {
    auto opened = platform::openRead(a.zip);
    if (!opened) return opened.error();
    zip = std::move(*opened);
    p = zipPayload(zip, scratch.path());
  }
  if (!p) return p.error();
  auto allowed = checkSecrets(*p, a.keyMaterial);
  if (!allowed) return allowed.error();
  if (auto st = checkInstallable(*p); !st) return st;
  std::vector<std::string> keyed = sayAllowed(*allowed, say, report);
  report["entries"] = entriesJson(*p);
  if (a.dryRun) {
    printPlan(a, *p, say);
    return {};
  }
  if (auto st = writeSetup(a.out, *program, p->write, p->names); !st) return st;
  say("wrote {}: {} with {} appended{}; sign it now, as the last step", a.out, a.program,
      counted(p->names.size(), "payload entry", "payload entries"), keyMaterialNote(keyed));
  return {};
}

}  // namespace

Command addPack(CLI::App& app) {
  CLI::App* sub = app.add_subcommand(
      "pack", "Make a setup: the setup program with an install payload (a ZIP) appended");
  auto a = std::make_shared<PackArgs>();
  sub->add_option("--program", a->program, "The unsigned setup program, such as tarnel-setup.exe")
      ->type_name("PROGRAM")
      ->required();
  auto* folder =
      sub->add_option("--folder", a->folder, "Pack the files under DIR")->type_name("DIR");
  sub->add_option("--zip", a->zip, "Append this ZIP file as it is")
      ->type_name("FILE")
      ->excludes(folder);
  sub->add_option("--out", a->out, "The setup to write; it must not exist yet")
      ->type_name("SETUP")
      ->required();
  sub->add_option("--allow-key-material", a->keyMaterial,
                  "Pack the payload file FILE although it holds a PEM private key block")
      ->type_name("FILE")
      ->allow_extra_args(false);
  sub->add_flag("--dry-run", a->dryRun, "Check everything and say what would be written");
  sub->add_flag("--json", a->json, "Print one JSON object instead of lines");
  sub->footer(
      "Writes SETUP, executable: the program followed by a ZIP payload, either made from DIR "
      "(entries deflated, named by their paths under DIR with \"/\" separators) or the given "
      "ZIP. The payload must carry install.ps1 (the setup runs it) or keyring.pem (the setup "
      "installs the stable release online) at its root; without install.ps1, keyring.pem must "
      "hold at least one Ed25519 public key and nothing the setup refuses. Refused before "
      "anything is written: entry names the setup would refuse (absolute, \"..\", drives, "
      "streams, device names such as aux), entries it could not unpack, any file named "
      "release.key or holding a PEM private key block (--allow-key-material names a file, as the "
      "payload stores it, that carries one by design), and a PROGRAM that is not the setup "
      "program as the build made it (another program, one that is signed already, or a packed "
      "setup). Pack first, then sign SETUP, so that the payload lies inside the signed part of "
      "the file; tarnel-release inspect SETUP shows what it carries.\n\nExample:\n  "
      "tarnel-release pack --program "
      "tarnel-setup.exe --folder payload --out tarnel-setup-1.4.2.exe");
  return {sub, [a] {
            boost::json::object report{
                {"out", a->out}, {"program", a->program}, {"dry_run", a->dryRun}};
            auto st = pack(*a, Lines(a->json), report);
            report["ok"] = static_cast<bool>(st);
            if (!st) report["error"] = st.error().message();
            if (a->json) printJson(report);
            if (!st) return base::Status(base::errorf("pack: {}", st.error()));
            return st;
          }};
}

}  // namespace release
