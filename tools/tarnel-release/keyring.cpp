// keyring: the keyring.pem that setups carry, built from several public keys for a key
// rotation, and its keys listed by fingerprint.
#include <fmt/core.h>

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

struct KeyringArgs {
  std::string ring;
  std::vector<std::string> sources;
};

// existingKeys reads the keyring being extended: its text and keys, or nothing when it does
// not exist yet.
base::Status existingKeys(const std::string& path, std::string& text,
                          std::vector<selfupdate::PublicKey>& keys) {
  if (!platform::exists(path)) return {};
  auto pem = platform::readFile(path);
  if (!pem) return pem.error();
  auto ring = selfupdate::newKeyring({*pem});
  if (!ring) return base::errorf("{}: {}", path, ring.error());
  text = std::move(*pem);
  if (!text.empty() && text.back() != '\n') text += '\n';
  keys = ring->keys();
  return {};
}

base::Status add(const KeyringArgs& a) {
  std::string text;
  std::vector<selfupdate::PublicKey> keys;
  if (auto st = existingKeys(a.ring, text, keys); !st) return st;
  for (const std::string& source : a.sources) {
    if (auto st = checkNotSecret(source, source); !st) return st;
    auto ring = readKeyring(source);
    if (!ring) return ring.error();
    for (const selfupdate::PublicKey& key : ring->keys()) {
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
        fmt::print("kept {} (from {}, in the keyring already)\n", fingerprint(key), source);
        continue;
      }
      keys.push_back(key);
      text += publicKeyPem(key);
      fmt::print("added {} (from {})\n", fingerprint(key), source);
    }
  }
  std::string folder = std::filesystem::path(a.ring).parent_path().string();
  if (!folder.empty()) {
    if (auto st = platform::makeDirs(folder); !st) return st;
  }
  if (auto st = replaceFile(a.ring, text); !st) return st;
  fmt::print("wrote {}: {}; setups that carry it accept releases signed by any of them\n", a.ring,
             counted(keys.size(), "key", "keys"));
  return {};
}

base::Status list(const KeyringArgs& a) {
  auto ring = readKeyring(a.ring);
  if (!ring) return ring.error();
  for (size_t i = 0; i < ring->size(); i++) {
    fmt::print("{}  {}\n", i + 1, fingerprint(ring->keys()[i]));
  }
  return {};
}

}  // namespace

Command addKeyring(CLI::App& app) {
  CLI::App* sub = app.add_subcommand("keyring", "Build a keyring from public keys, list its keys");
  sub->require_subcommand(1);
  auto a = std::make_shared<KeyringArgs>();
  CLI::App* addSub = sub->add_subcommand("add", "Add the keys of PUBLIC... to KEYRING");
  addSub
      ->add_option("KEYRING", a->ring, "The keyring to extend (made, with its folder, if missing)")
      ->required();
  addSub->add_option("PUBLIC", a->sources, "Files with public keys, such as another keyring.pem")
      ->required();
  addSub->footer(
      "Appends every key of each PUBLIC file that KEYRING does not hold yet, as the PEM block "
      "keygen writes, and replaces KEYRING in one step. Private keys are refused.\n\nA key "
      "rotation, step by step (the README says more):\n  tarnel-release keygen keys-2\n"
      "  tarnel-release keyring add keyring.pem keys-1/keyring.pem keys-2/keyring.pem\n"
      "  (pack and ship setups that carry this keyring.pem, then sign with keys-2/release.key)");
  CLI::App* listSub = sub->add_subcommand("list", "List the fingerprints of KEYRING's keys");
  listSub->add_option("KEYRING", a->ring, "The keyring, such as keyring.pem")->required();
  listSub->footer(
      "A fingerprint is SHA256: and the base64 SHA-256 of the key's DER form:\n  openssl pkey "
      "-pubin -in keyring.pem -outform DER | openssl dgst -sha256 -binary | base64");
  return {sub, [a, addSub] {
            auto st = addSub->parsed() ? add(*a) : list(*a);
            if (!st) return base::Status(base::errorf("keyring: {}", st.error()));
            return st;
          }};
}

}  // namespace release
