// keyring: the keyring.pem that setups carry, built from several public keys for a key
// rotation, and its keys listed by fingerprint.
#include <fmt/core.h>
#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/platform/platform.h"
#include "tools/tarnel-release/commands.h"
#include "tools/tarnel-release/keys.h"
#include "tools/tarnel-release/secrets.h"
#include "tools/tarnel-release/shared.h"

namespace release {
namespace {

// Both subcommands share one KeyringArgs; `sources` stays empty for list.
struct KeyringArgs {
  std::string ring;
  std::vector<std::string> sources;
  bool json = false;
};

// existingKeys reads the keyring being extended: its text and keys, or nothing when it does
// not exist yet.
base::Status existingKeys(const std::string& path, std::string& text,
                          std::vector<selfupdate::PublicKey>& keys) {
  // A missing file counts as success and leaves `text` and `keys` as the caller passed them, which
  // for add means empty.
  if (!platform::exists(path)) return {};
  auto pem = platform::readFile(path);
  if (!pem) return pem.error();
  // This calls newKeyring directly because readKeyring also turns down a keyring without keys, and
  // such a file may still be extended here.
  auto ring = selfupdate::newKeyring({*pem});
  if (!ring) return base::errorf("{}: {}", path, ring.error());
  text = std::move(*pem);
  // The next PEM block is appended straight to this text. Without a final newline its BEGIN line
  // would run on from the last END line.
  if (!text.empty() && text.back() != '\n') text += '\n';
  keys = ring->keys();
  return {};
}

// add gathers the whole new keyring in memory and writes it once at the end, so a bad source, even
// the last one, leaves the keyring on disk as it was. The old text is carried over and not rebuilt
// from its keys.
base::Status add(const KeyringArgs& a, boost::json::object& report) {
  Lines say(a.json);
  boost::json::array added, kept;
  std::string text;
  std::vector<selfupdate::PublicKey> keys;
  if (auto st = existingKeys(a.ring, text, keys); !st) return st;
  for (const std::string& source : a.sources) {
    // The secret check comes before the file is parsed as a keyring, so a private key given by
    // mistake is refused as such.
    if (auto st = checkNotSecret(source, source); !st) return st;
    auto ring = readKeyring(source);
    if (!ring) return ring.error();
    for (const selfupdate::PublicKey& key : ring->keys()) {
      boost::json::object o{{"fingerprint", fingerprint(key)}, {"from", source}};
      // `keys` grows inside the loop, so this also catches a key repeated within one source or
      // across several. With K1 in the keyring and sources holding K1, K2 and K2, K1 is kept, the
      // first K2 is added and the second is kept.
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
        say("kept {} (from {}, in the keyring already)", fingerprint(key), source);
        kept.push_back(std::move(o));
        continue;
      }
      keys.push_back(key);
      text += publicKeyPem(key);
      say("added {} (from {})", fingerprint(key), source);
      added.push_back(std::move(o));
    }
  }
  // A bare "keyring.pem" has an empty parent path and needs no folder; "a/b/keyring.pem" gives
  // "a/b", which is made if missing.
  std::string folder = std::filesystem::path(a.ring).parent_path().string();
  if (!folder.empty()) {
    if (auto st = platform::makeDirs(folder); !st) return st;
  }
  // The file is replaced even when every key was there already.
  if (auto st = replaceFile(a.ring, text); !st) return st;
  say("wrote {}: {}; setups that carry it accept releases signed by any of them", a.ring,
      counted(keys.size(), "key", "keys"));
  report["added"] = std::move(added);
  report["kept"] = std::move(kept);
  // Here "keys" is a count, whereas list reports an array of fingerprints under the same name.
  report["keys"] = keys.size();
  return {};
}

// Reading through readKeyring makes a keyring without keys an error here, not an empty list.
base::Status list(const KeyringArgs& a, boost::json::object& report) {
  auto ring = readKeyring(a.ring);
  if (!ring) return ring.error();
  boost::json::array keys;
  for (size_t i = 0; i < ring->size(); i++) {
    Lines(a.json)("{}  {}", i + 1, fingerprint(ring->keys()[i]));
    keys.push_back(boost::json::value(fingerprint(ring->keys()[i])));
  }
  report["keys"] = std::move(keys);
  return {};
}

}  // namespace

Command addKeyring(CLI::App& app) {
  CLI::App* sub = app.add_subcommand("keyring", "Build a keyring from public keys, list its keys");
  // Exactly one of add and list must be given, which lets the callback below treat "not add" as
  // list.
  sub->require_subcommand(1);
  auto a = std::make_shared<KeyringArgs>();
  CLI::App* addSub = sub->add_subcommand("add", "Add the keys of PUBLIC... to KEYRING");
  addSub
      ->add_option("KEYRING", a->ring, "The keyring to extend (made, with its folder, if missing)")
      ->required();
  addSub->add_option("PUBLIC", a->sources, "Files with public keys, such as another keyring.pem")
      ->required();
  addSub->add_flag("--json", a->json, "Print one JSON object instead of lines");
  addSub->footer(
      "Appends every key of each PUBLIC file that KEYRING does not hold yet, as the PEM block "
      "keygen writes, and replaces KEYRING in one step. Private keys are refused.\n\nA key "
      "rotation, step by step (the README says more):\n  tarnel-release keygen keys-2\n"
      "  tarnel-release keyring add keyring.pem keys-1/keyring.pem keys-2/keyring.pem\n"
      "  (pack and ship setups that carry this keyring.pem, then sign with keys-2/release.key)");
  CLI::App* listSub = sub->add_subcommand("list", "List the fingerprints of KEYRING's keys");
  listSub->add_option("KEYRING", a->ring, "The keyring, such as keyring.pem")->required();
  listSub->add_flag("--json", a->json, "Print one JSON object instead of lines");
  listSub->footer(
      "A fingerprint is SHA256: and the base64 SHA-256 of the key's DER form:\n  openssl pkey "
      "-pubin -in keyring.pem -outform DER | openssl dgst -sha256 -binary | base64");
  return {sub, [a, addSub] {
            // The report is built inside the callback because a->ring is filled in only by
            // parsing. With --json it is printed on failure too; add and list set their own fields
            // only once they have succeeded, so a failed report holds just "keyring", "ok" and
            // "error". The "keyring: " prefix goes on the returned status, not into the JSON.
            boost::json::object report{{"keyring", a->ring}};
            auto st = addSub->parsed() ? add(*a, report) : list(*a, report);
            report["ok"] = static_cast<bool>(st);
            if (!st) report["error"] = st.error().message();
            if (a->json) printJson(report);
            if (!st) return base::Status(base::errorf("keyring: {}", st.error()));
            return st;
          }};
}

}  // namespace release
