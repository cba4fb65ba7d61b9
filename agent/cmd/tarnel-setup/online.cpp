// fetchStableUnlessCarried: the install script the payload carries, or the stable release's,
// fetched from the release server and verified against the release key the payload carries.
#include "agent/cmd/tarnel-setup/online.h"

#include <chrono>
#include <memory>

#include "agent/install/fetch.h"
#include "agent/install/http.h"
#include "agent/platform/platform.h"
#include "agent/selfupdate/keyring.h"

namespace setup {

namespace {

// The same name is matched in the manifest, moved out of the scratch directory and tested for in
// `dir`, so all three uses have to agree.
constexpr std::string_view scriptName = "install.ps1";
constexpr std::chrono::seconds patience{120};

// unreached turns a failure to reach the release server into what the user can act on. The
// full cause goes to the output first, since the new error drops it.
base::Error unreached(const std::string& baseUrl, const base::Error& err, Say& say) {
  // The callers pass errors that wrap the fetcher's own, so the type is looked for beneath the
  // wrapping. An error of another kind is returned as it is, since advice about the connection
  // would not fit it.
  if (base::as<install::http::RequestError>(err) == nullptr) return err;
  say("tarnel: {}", err);
  std::string host = install::http::urlHost(baseUrl).value_or("");
  // A base URL that yields no host is shown whole, so that the message still names where the
  // program tried to go.
  if (host.empty()) host = baseUrl;
  return base::errorf(
      "could not reach {}. Check this computer's internet connection, then run Tarnel Setup "
      "again",
      host);
}

const install::Entry* findScript(const install::Manifest& m) {
  for (const install::Entry& e : m.artifacts) {
    if (e.name == scriptName) return &e;
  }
  return nullptr;
}

// fetchStable places the stable release's verified install script in `dir`.
base::Status fetchStable(base::Context& ctx, const std::string& dir, const std::string& baseUrl,
                         Say& say) {
  // The key is read from the unpacked payload, not from the server whose files it has to check.
  auto pem = platform::readFile(platform::joinPath(dir, "keyring.pem"));
  if (!pem) {
    // The caller has already found no script in `dir`, so a missing key means the payload has
    // neither. Other read errors keep their own text.
    if (platform::isNotExist(pem.error())) {
      return base::errorf("this program carries neither an install nor the release key");
    }
    return pem.error();
  }
  auto keyring = selfupdate::newKeyring({*pem});
  if (!keyring)
    return base::errorf("the release key this program carries: {}", base::wrapped(keyring.error()));

  install::Fetcher fetcher{
      .baseUrl = baseUrl,
      .chain = "tarnel",
      .platform = "windows-amd64",
      .keyring = std::make_shared<const selfupdate::Keyring>(std::move(*keyring)),
      .client = std::make_shared<install::http::Client>(
          patience,
          install::http::Transport{
              .note = [&say](const std::string& line) { say("tarnel: {}", line); }}),
  };
  say("tarnel: fetching the current stable release from {} ...", baseUrl);
  auto fetched = fetcher.fetchManifest(ctx, "stable");
  if (!fetched) {
    return unreached(baseUrl, base::errorf("stable's manifest: {}", base::wrapped(fetched.error())),
                     say);
  }
  // `manifest` and `script` point into `fetched`, which must therefore stay in place until the
  // last message has used them.
  const install::Manifest* manifest = &fetched->manifest;
  const install::Entry* script = findScript(*manifest);
  if (script == nullptr)
    return base::errorf("stable ({}) names no {}", manifest->version, scriptName);

  // The download goes to a directory inside `dir` and is renamed only after fetchArtifact
  // succeeds. A failed fetch thus leaves no install.ps1 in `dir`, and the rename stays on one
  // volume.
  auto scratch = platform::makePrivateDir(dir, ".fetch-");
  if (!scratch) return scratch.error();
  install::Entry entry = *script;
  if (auto st = fetcher.fetchArtifact(ctx, manifest->version, scratch->path(), entry); !st) {
    return unreached(baseUrl,
                     base::errorf("stable's {}: {}", scriptName, base::wrapped(st.error())), say);
  }
  auto moved = platform::renameReplace(platform::joinPath(scratch->path(), scriptName),
                                       platform::joinPath(dir, scriptName));
  if (!moved) return moved.error();
  say("tarnel: release {} and its {} verified", manifest->version, scriptName);
  return {};
}

}  // namespace

base::Result<std::vector<std::string>> fetchStableUnlessCarried(base::Context& ctx,
                                                                const std::string& dir,
                                                                const std::string& baseUrl,
                                                                Say& say) {
  // This test has to come before the fetch, which creates the same file name and would make a
  // fetched script look carried. With a carried script the network is not used, and for `dir` C:\T
  // the entry is TARNEL_ARTIFACTS=C:\T.
  if (platform::exists(platform::joinPath(dir, scriptName))) {
    return std::vector<std::string>{"TARNEL_ARTIFACTS=" + dir};
  }
  if (auto st = fetchStable(ctx, dir, baseUrl, say); !st) return st.error();
  return std::vector<std::string>{};
}

}  // namespace setup
