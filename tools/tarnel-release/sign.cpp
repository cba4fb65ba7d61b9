// sign: the raw 64-byte Ed25519 signature of a file, written beside it as FILE.sig.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <fmt/core.h>

#include <memory>
#include <string>

#include "agent/platform/platform.h"
#include "tools/tarnel-release/commands.h"
#include "tools/tarnel-release/openssl.h"

namespace release {
namespace {

// noPassphrase refuses an encrypted key instead of prompting on the terminal.
int noPassphrase(char*, int, int, void*) {
  return -1;
}

base::Result<Pkey> readPrivateKey(const std::string& path) {
  auto pem = platform::readFile(path);
  if (!pem) return pem.error();
  Bio bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
  OPENSSL_cleanse(pem->data(), pem->size());
  ERR_clear_error();
  if (!key) return base::errorf("{} holds no unencrypted PEM private key", path);
  if (!EVP_PKEY_is_a(key.get(), "ED25519")) {
    return base::errorf("{} is not an Ed25519 private key", path);
  }
  return key;
}

base::Result<std::string> signBytes(EVP_PKEY* key, std::string_view message) {
  std::string sig(64, '\0');
  size_t len = sig.size();
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok =
      ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1 &&
      len == sig.size();
  ERR_clear_error();
  if (!ok) return base::errorf("signing failed");
  return sig;
}

base::Status sign(const std::string& keyPath, const std::string& path) {
  auto key = readPrivateKey(keyPath);
  if (!key) return base::errorf("sign: {}", key.error());
  auto message = platform::readFile(path);
  if (!message) return base::errorf("sign: {}", message.error());
  auto sig = signBytes(key->get(), *message);
  if (!sig) return base::errorf("sign: {}: {}", path, sig.error());
  std::string sigPath = path + ".sig";
  auto out = platform::createFile(sigPath, 0644, platform::Create::truncate);
  if (!out) return base::errorf("sign: {}", out.error());
  if (auto st = out->write(*sig); !st) return base::errorf("sign: {}", st.error());
  if (auto st = out->close(); !st) return base::errorf("sign: {}", st.error());
  fmt::print("wrote {}\n", sigPath);
  return {};
}

}  // namespace

Command addSign(CLI::App& app) {
  CLI::App* sub = app.add_subcommand("sign", "Sign FILE with the private key in KEY");
  sub->footer(
      "Writes FILE.sig, the raw 64-byte Ed25519 signature over FILE's exact bytes, replacing "
      "an older one.");
  auto keyPath = std::make_shared<std::string>();
  auto path = std::make_shared<std::string>();
  sub->add_option("KEY", *keyPath, "The private release key (release.key from keygen)")->required();
  sub->add_option("FILE", *path, "The file to sign, such as manifest.json")->required();
  return {sub, [keyPath, path] { return sign(*keyPath, *path); }};
}

}  // namespace release
