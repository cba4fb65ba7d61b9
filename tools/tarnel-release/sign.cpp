// sign: the raw 64-byte Ed25519 signature of a file, written beside it as FILE.sig.
#include <fmt/core.h>
#include <boost/json.hpp>

#include <memory>
#include <string>

#include "agent/platform/platform.h"
#include "tools/tarnel-release/commands.h"
#include "tools/tarnel-release/shared.h"
#include "tools/tarnel-release/signing.h"

namespace release {
namespace {

// The key, the file and the signature are all obtained before FILE.sig is opened for truncation,
// so a wrong key or an unreadable file leaves an older signature as it was.
base::Status sign(const std::string& keyPath, const std::string& path, const Lines& say) {
  auto key = SigningKey::read(keyPath);
  if (!key) return base::errorf("sign: {}", key.error());
  auto message = platform::readFile(path);
  if (!message) return base::errorf("sign: {}", message.error());
  auto sig = key->sign(*message);
  if (!sig) return base::errorf("sign: {}: {}", path, sig.error());
  std::string sigPath = path + ".sig";
  auto out = platform::createFile(sigPath, 0644, platform::Create::truncate);
  if (!out) return base::errorf("sign: {}", out.error());
  if (auto st = out->write(*sig); !st) return base::errorf("sign: {}", st.error());
  // The result of close counts like that of write, because a file system may report a failed write
  // only when the file is closed.
  if (auto st = out->close(); !st) return base::errorf("sign: {}", st.error());
  say("wrote {}", sigPath);
  return {};
}

}  // namespace

Command addSign(CLI::App& app) {
  CLI::App* sub = app.add_subcommand("sign", "Sign FILE with the private key in KEY");
  sub->footer(
      "Writes FILE.sig, the raw 64-byte Ed25519 signature over FILE's exact bytes, replacing "
      "an older one.");
  // The parser fills these strings and the flag after addSign has returned, so they live on the
  // heap, and the command's lambda holds a share of each until it runs.
  auto keyPath = std::make_shared<std::string>();
  auto path = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  sub->add_option("KEY", *keyPath, "The private release key (release.key from keygen)")->required();
  sub->add_option("FILE", *path, "The file to sign, such as manifest.json")->required();
  sub->add_flag("--json", *json, "Print one JSON object instead of lines");
  return {sub, [keyPath, path, json] {
            auto st = sign(*keyPath, *path, Lines(*json));
            // The report is built either way: "signature" appears only on success and "error" only
            // on failure. The status is returned as well, so --json changes what is printed but
            // not the outcome.
            boost::json::object report{{"ok", static_cast<bool>(st)}, {"file", *path}};
            if (st) report["signature"] = *path + ".sig";
            if (!st) report["error"] = st.error().message();
            if (*json) printJson(report);
            return st;
          }};
}

}  // namespace release
