// keygen: a new Ed25519 release key pair, the private key in release.key and the matching
// public key in keyring.pem (the file a setup payload carries).
#include <openssl/err.h>
#include <openssl/pem.h>

#include <fmt/core.h>
#include <boost/json.hpp>

#include <memory>
#include <string>

#include "agent/platform/openssl_handles.h"
#include "agent/platform/platform.h"
#include "tools/tarnel-release/commands.h"
#include "tools/tarnel-release/keys.h"
#include "tools/tarnel-release/shared.h"

namespace release {

using platform::openssl::Bio;
using platform::openssl::contents;
using platform::openssl::Pkey;
namespace {

// pemOf writes the private (PKCS#8, unencrypted) or public (SubjectPublicKeyInfo) half of
// `key` as PEM into a memory BIO. Freeing the BIO clears the memory it used.
Bio pemOf(EVP_PKEY* key, bool privateHalf) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) return nullptr;
  int ok = privateHalf
               ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
               : PEM_write_bio_PUBKEY(bio.get(), key);
  return ok == 1 ? std::move(bio) : nullptr;
}

base::Status writeAndClose(platform::File& file, std::string_view bytes) {
  if (auto st = file.write(bytes); !st) return st;
  return file.close();
}

// writePair creates both files exclusively before writing either, so that an existing key
// file is never touched and no half of a pair is left behind.
base::Status writePair(const std::string& keyPath, const std::string& ringPath, BIO* privatePem,
                       BIO* publicPem) {
  auto keyFile = platform::createFile(keyPath, 0600, platform::Create::exclusive);
  if (!keyFile) return keyFile.error();
  auto ringFile = platform::createFile(ringPath, 0644, platform::Create::exclusive);
  if (!ringFile) {
    base::ignore(keyFile->close());
    base::ignore(platform::removeFile(keyPath));
    return ringFile.error();
  }
  base::Status st = writeAndClose(*keyFile, contents(privatePem));
  if (st) st = writeAndClose(*ringFile, contents(publicPem));
  if (!st) {
    base::ignore(keyFile->close());
    base::ignore(ringFile->close());
    base::ignore(platform::removeFile(keyPath));
    base::ignore(platform::removeFile(ringPath));
  }
  return st;
}

base::Status keygen(const std::string& dir, const Lines& say, boost::json::object& report) {
  if (auto st = platform::makeDirs(dir); !st) return base::errorf("keygen: {}", st.error());
  std::string keyPath = platform::joinPath(dir, "release.key");
  std::string ringPath = platform::joinPath(dir, "keyring.pem");
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  Bio privatePem = key ? pemOf(key.get(), true) : nullptr;
  Bio publicPem = key ? pemOf(key.get(), false) : nullptr;
  ERR_clear_error();
  if (!privatePem || !publicPem) return base::errorf("keygen: could not make an Ed25519 key");
  if (auto st = writePair(keyPath, ringPath, privatePem.get(), publicPem.get()); !st) {
    return base::errorf("keygen: {} (an existing key is never overwritten)", st.error());
  }
  say("wrote {} (the private release key: keep it secret)\nwrote {}", keyPath, ringPath);
  auto ring = readKeyring(ringPath);
  if (!ring) return base::errorf("keygen: {}", ring.error());
  report["key"] = keyPath;
  report["keyring"] = ringPath;
  report["fingerprint"] = fingerprint(ring->keys().front());
  return {};
}

}  // namespace

Command addKeygen(CLI::App& app) {
  CLI::App* sub = app.add_subcommand("keygen", "Make a new Ed25519 release key pair in DIR");
  sub->footer(
      "Writes DIR/release.key, the private key (PKCS#8 PEM, mode 0600, never printed), and "
      "DIR/keyring.pem, the public key that a setup payload carries. Refuses to overwrite "
      "either file.");
  auto dir = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  sub->add_option("DIR", *dir, "Folder for release.key and keyring.pem (made if missing)")
      ->required();
  sub->add_flag("--json", *json, "Print one JSON object instead of lines");
  return {sub, [dir, json] {
            boost::json::object report;
            base::Status st = keygen(*dir, Lines(*json), report);
            report["ok"] = static_cast<bool>(st);
            if (!st) report["error"] = st.error().message();
            if (*json) printJson(report);
            return st;
          }};
}

}  // namespace release
