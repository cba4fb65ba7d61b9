// pack: a setup in one step, the setup program with a ZIP payload appended: built from a
// folder, or a given ZIP as it is. Both are held to the rules the setup unpacks by.
#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "agent/base/quote.h"
#include "agent/base/utf8.h"
#include "agent/payload/payload.h"
#include "agent/payload/zip_format.h"
#include "agent/platform/platform.h"
#include "tools/tarnel-release/commands.h"
#include "tools/tarnel-release/zipwrite.h"

namespace release {
namespace {

namespace fs = std::filesystem;

struct PackArgs {
  std::string program, folder, zip, out;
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
  if (!setup::isLocalName(name)) {
    return "is not a path inside the payload (absolute, \"..\", a drive, a stream or a device "
           "name)";
  }
  return {};
}

// checkUnsigned refuses a program whose headers the setup could not read, and a signed one:
// a payload appended after signing lies behind the certificate table, outside the part of the
// file the setup searches.
base::Status checkUnsigned(const platform::File& program) {
  // windowEnd answers with the size it is given unless a certificate table is recorded, and no
  // 32-bit table offset equals this one.
  constexpr uint64_t noTable = std::numeric_limits<uint64_t>::max();
  auto end = setup::windowEnd(program, noTable);
  if (!end) return base::errorf("reading the program's header: {}", end.error());
  if (*end == noTable) return {};
  return base::errorf(
      "the program is signed already, so the setup would not find a payload appended now: pack "
      "the unsigned program, then sign the packed setup");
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

// zipEntries opens a ZIP file with the setup's own reader and checks every entry as the setup
// would unpack it.
base::Result<std::vector<std::string>> zipEntries(const platform::File& zip) {
  auto size = zip.size();
  if (!size) return size.error();
  auto z = setup::openZip(zip, *size);
  if (!z) return base::errorf("{}: {}", zip.path(), z.error());
  std::vector<std::string> names;
  for (const setup::ZipEntry& e : z->entries) {
    if (auto problem = nameProblem(e.name); !problem.empty()) {
      return base::errorf("{}: entry {} {}", zip.path(), base::quote(e.name), problem);
    }
    if (e.method != setup::zip::methodStored && e.method != setup::zip::methodDeflated) {
      return base::errorf(
          "{}: entry {} uses compression method {}; the setup unpacks stored "
          "and deflated entries only",
          zip.path(), base::quote(e.name), e.method);
    }
    if ((e.flags & setup::zip::flagEncrypted) != 0) {
      return base::errorf("{}: entry {} is encrypted", zip.path(), base::quote(e.name));
    }
    names.push_back(e.name);
  }
  return names;
}

// checkInstallable refuses a payload the setup could do nothing with: it installs from
// install.ps1, or online with the release key keyring.pem.
base::Status checkInstallable(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (name == "install.ps1" || name == "keyring.pem") return {};
  }
  return base::errorf("the payload carries neither install.ps1 nor keyring.pem at its root");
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

// readBack opens the finished setup as the setup itself will and returns its entry names.
base::Result<std::vector<std::string>> readBack(const std::string& path) {
  auto f = platform::openRead(path);
  if (!f) return f.error();
  auto size = f->size();
  if (!size) return size.error();
  auto z = setup::payload(*f, *size);
  if (!z) return z.error();
  std::vector<std::string> names;
  for (const setup::ZipEntry& e : z->entries) names.push_back(e.name);
  return names;
}

// copyRest copies what is left of `in` into `out`.
base::Status copyRest(platform::File& in, base::Writer& out) {
  if (auto n = base::copy(in, out); !n) return n.error();
  return {};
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

base::Status pack(const PackArgs& a) {
  if (a.folder.empty() == a.zip.empty()) return base::errorf("give either --folder or --zip");
  auto program = platform::openRead(a.program);
  if (!program) return program.error();
  if (auto st = checkUnsigned(*program); !st) return base::errorf("{}: {}", a.program, st.error());

  std::vector<std::string> names;
  std::function<base::Status(base::Writer&)> payload;
  std::vector<FolderEntry> entries;
  platform::File zip;
  if (!a.folder.empty()) {
    auto listed = folderEntries(a.folder);
    if (!listed) return listed.error();
    entries = std::move(*listed);
    for (const FolderEntry& e : entries) names.push_back(e.name);
    payload = [&](base::Writer& out) { return writeFolderZip(entries, out); };
  } else {
    auto opened = platform::openRead(a.zip);
    if (!opened) return opened.error();
    zip = std::move(*opened);
    auto listed = zipEntries(zip);
    if (!listed) return listed.error();
    names = std::move(*listed);
    payload = [&](base::Writer& out) { return copyRest(zip, out); };
  }
  if (auto st = checkInstallable(names); !st) return st;
  if (auto st = writeSetup(a.out, *program, payload, names); !st) return st;
  fmt::print("wrote {}: {} with {} payload entries appended; sign it now, as the last step\n",
             a.out, a.program, names.size());
  return {};
}

}  // namespace

Command addPack(CLI::App& app) {
  CLI::App* sub = app.add_subcommand(
      "pack", "Make a setup: the setup program with an install payload (a ZIP) appended");
  auto a = std::make_shared<PackArgs>();
  sub->add_option("--program", a->program, "The unsigned setup program, such as tarnel-setup.exe")
      ->required();
  auto* folder =
      sub->add_option("--folder", a->folder, "Pack the files under DIR")->type_name("DIR");
  sub->add_option("--zip", a->zip, "Append this ZIP file as it is")
      ->type_name("FILE")
      ->excludes(folder);
  sub->add_option("--out", a->out, "The setup to write; it must not exist yet")
      ->type_name("SETUP")
      ->required();
  sub->footer(
      "Writes SETUP, executable: the program followed by a ZIP payload, either made from DIR "
      "(entries deflated, named by their paths under DIR with \"/\" separators) or the given "
      "ZIP. The payload must carry install.ps1 (the setup runs it) or keyring.pem (the setup "
      "installs the stable release online) at its root. Entry names the setup would refuse "
      "(absolute, \"..\", drives, streams, device names such as aux) are refused. So is a "
      "program that is signed already: pack first, then sign SETUP, so that the payload lies "
      "inside the signed part of the file.\n\nExample:\n  tarnel-release pack --program "
      "tarnel-setup.exe --folder payload --out tarnel-setup-1.4.2.exe");
  return {sub, [a] {
            auto st = pack(*a);
            if (!st) return base::Status(base::errorf("pack: {}", st.error()));
            return st;
          }};
}

}  // namespace release
