// inspect: what a setup carries and how it will install, read as the setup itself reads it.
#include <fmt/core.h>
#include <boost/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "agent/payload/payload.h"
#include "tools/tarnel-release/commands.h"
#include "tools/tarnel-release/keys.h"
#include "tools/tarnel-release/setup_image.h"
#include "tools/tarnel-release/shared.h"

namespace release {
namespace {

// One InspectArgs is bound to the command line options and read again when the command runs, so
// its fields hold the defaults until parsing is over.
struct InspectArgs {
  std::string setup;
  bool json = false;
};

// Inspected is what inspect found, kept as the JSON it prints with --json.
struct Inspected {
  // Each describe function fills both `json` and `lines` as it goes, whatever the output mode, and
  // inspect prints one of them at the end. A new finding therefore has to be added to both.
  boost::json::object json;
  std::vector<std::string> lines;
};

// describeProgram takes an archiveLimit below the file size as the start of a certificate table.
// With a size of 1000 and a limit of 900 it reports offset 900; with both at 1000 it reports null.
// "Signed" follows from the table being there alone: no signature is checked here.
void describeProgram(const SetupFile& f, Inspected& out) {
  std::string kind(imageKind(f.file));
  out.json["size"] = f.size;
  out.json["image"] = kind;
  out.lines.push_back(fmt::format("{}: {}, {}", f.file.path(), sizeText(f.size),
                                  kind.empty() ? "not a program image" : kind + " image"));
  if (f.archiveLimit < f.size) {
    out.json["certificate_table"] = f.archiveLimit;
    out.lines.push_back(
        fmt::format("certificate table: at offset {}, after the payload (signed)", f.archiveLimit));
  } else {
    out.json["certificate_table"] = nullptr;
    out.lines.push_back("certificate table: none (not signed)");
  }
}

// buildInfo can fail in two ways that are kept apart: an error ends the command, while a file
// without a build record is a finding, reported with null fields and success.
base::Status describeBuild(const SetupFile& f, Inspected& out) {
  auto info = buildInfo(f.file);
  if (!info) return info.error();
  if (!*info) {
    out.json["version"] = nullptr;
    out.json["base_url"] = nullptr;
    out.lines.push_back("built as: no build record (not a Tarnel setup program)");
    return {};
  }
  out.json["version"] = (*info)->version;
  out.json["base_url"] = (*info)->baseURL;
  out.lines.push_back(
      fmt::format("built as: version {}, release server {}", (*info)->version, (*info)->baseURL));
  return {};
}

// describeKeyring lists the keys of the payload's keyring.pem as the setup reads them.
base::Status describeKeyring(const payload::Archive& z, const payload::ZipEntry& e,
                             Inspected& out) {
  // Only an entry that can't be read fails the command. A keyring that newKeyring refuses is
  // itself something to show, so it becomes "keyring_error" beside an empty "keyring" array.
  auto pem = readEntry(z, e);
  if (!pem) return pem.error();
  boost::json::array fps;
  auto ring = selfupdate::newKeyring({*pem});
  if (!ring) {
    out.json["keyring_error"] = ring.error().message();
    out.lines.push_back(fmt::format("keyring.pem: refused by the setup: {}", ring.error()));
  } else {
    for (const selfupdate::PublicKey& key : ring->keys()) fps.emplace_back(fingerprint(key));
    out.lines.push_back(
        fmt::format("keyring.pem: {}: {}", counted(ring->size(), "key", "keys"), keyList(*ring)));
  }
  out.json["keyring"] = std::move(fps);
  return {};
}

// A setup without a payload is not a failure: "entries" is then null, and the "keyring" and
// "installs" fields are left out altogether.
base::Status describePayload(const SetupFile& f, Inspected& out) {
  auto z = payload::carried(f.file, f.size);
  if (!z) {
    out.json["entries"] = nullptr;
    out.lines.push_back(fmt::format("payload: none ({})", z.error()));
    return {};
  }
  boost::json::array entries;
  // Both pointers point into z->entries, so the archive has to stay alive and its entries
  // unchanged until the last use below. If a name occurs twice, the later entry is the one kept.
  const payload::ZipEntry* script = nullptr;
  const payload::ZipEntry* keyring = nullptr;
  out.lines.push_back(fmt::format("payload: {}", counted(z->entries.size(), "entry", "entries")));
  for (const payload::ZipEntry& e : z->entries) {
    entries.push_back({{"name", e.name}, {"size", e.size}, {"compressed", e.compressedSize}});
    out.lines.push_back(fmt::format("  {:<30} {:>10}", e.name, sizeText(e.size)));
    if (e.name == "install.ps1") script = &e;
    if (e.name == "keyring.pem") keyring = &e;
  }
  out.json["entries"] = std::move(entries);
  if (keyring != nullptr) {
    if (auto st = describeKeyring(*z, *keyring, out); !st) return st;
  }
  // install.ps1 takes precedence: a payload with both files counts as "payload", though its
  // keyring has been described above all the same.
  out.json["installs"] = script != nullptr ? "payload" : keyring != nullptr ? "online" : "nothing";
  out.lines.push_back(script != nullptr ? "installs: from the payload, running its install.ps1"
                      : keyring != nullptr
                          ? "installs: online, the stable release verified with keyring.pem"
                          : "installs: nothing (neither install.ps1 nor keyring.pem)");
  return {};
}

// Nothing is printed until every step has succeeded, so a failure leaves no partial output, with
// --json either.
base::Status inspect(const InspectArgs& a) {
  auto f = openSetup(a.setup);
  if (!f) return f.error();
  Inspected out;
  out.json["setup"] = a.setup;
  describeProgram(*f, out);
  if (auto st = describeBuild(*f, out); !st) return st;
  if (auto st = describePayload(*f, out); !st) return st;
  if (a.json) {
    printJson(out.json);
    return {};
  }
  for (const std::string& line : out.lines) fmt::print("{}\n", line);
  return {};
}

}  // namespace

Command addInspect(CLI::App& app) {
  CLI::App* sub = app.add_subcommand("inspect", "Show what the setup SETUP carries");
  // CLI11 keeps references to these fields and writes them during parsing, after this function has
  // returned. The copy of the pointer in the returned lambda keeps them alive, so the Command must
  // be kept until parsing is done.
  auto a = std::make_shared<InspectArgs>();
  sub->add_option("SETUP", a->setup, "A setup made by pack, signed or not")->required();
  sub->add_flag("--json", a->json, "Print one JSON object instead of lines");
  sub->footer(
      "Reads SETUP as the setup itself does: the payload in the part of the file before the "
      "certificate table, each entry with its unpacked size, the keys of a keyring.pem by "
      "fingerprint, and how the setup will install. It also shows the version and release "
      "server the setup program was built with.");
  return {sub, [a] {
            auto st = inspect(*a);
            // The explicit base::Status gives both returns the same type, which a lambda without a
            // declared return type requires.
            if (!st) return base::Status(base::errorf("inspect: {}", st.error()));
            return st;
          }};
}

}  // namespace release
