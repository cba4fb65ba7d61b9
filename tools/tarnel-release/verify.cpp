// verify: a release target checked as a setup would check it.
#include "tools/tarnel-release/verify.h"

#include <fmt/core.h>
#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "agent/base/context.h"
#include "agent/install/fetch.h"
#include "agent/platform/platform.h"
#include "tools/tarnel-release/commands.h"
#include "tools/tarnel-release/keys.h"
#include "tools/tarnel-release/progress.h"
#include "tools/tarnel-release/release_tree.h"
#include "tools/tarnel-release/shared.h"

namespace release {

namespace {

// Looked up in the manifest exactly as spelled, then once more with the zstd suffix appended, so
// that checkScript can tell a script listed only in compressed form from one that is absent.
constexpr std::string_view scriptName = "install.ps1";

// Checks collects the checks of one verification and reports each as it is made.
struct Checks {
  // Both members are references: the Verified and the callback must outlive this object.
  // verifyRelease builds it over its own local result, so a check added here is already in what it
  // returns.
  Verified& result;
  const std::function<void(const Check&)>& report;

  void add(std::string what, bool ok, std::string detail) {
    result.checks.push_back({std::move(what), ok, std::move(detail)});
    // `report` may be an empty function, as it is under --json, and calling an empty std::function
    // throws. It is handed the stored check because `what` and `detail` were moved from a line
    // earlier.
    if (report) report(result.checks.back());
  }
};

// The fetcher gets its own shared copy of the keyring, so it does not depend on how long `ring`
// lives.
install::Fetcher fetcherFor(const selfupdate::Keyring& ring, const ReleaseAt& at) {
  return install::Fetcher{.baseUrl = at.url,
                          .chain = at.chain,
                          .platform = at.platform,
                          .keyring = std::make_shared<const selfupdate::Keyring>(ring),
                          .client = nullptr};
}

// targetManifest gets the target's manifest and signature and checks them with the setup's
// checkManifest: from the server by the setup's own fetch, or from the tree with the same
// limits and release-name tests.
base::Result<install::FetchedManifest> targetManifest(const selfupdate::Keyring& ring,
                                                      const ReleaseAt& at) {
  // A non-empty URL selects the server; otherwise the tree at `at.out` is read.
  if (!at.url.empty()) return fetcherFor(ring, at).fetchManifest(base::background(), at.target);
  // These names become folders of the path read next, so each is tested before servedDir joins
  // them.
  for (const std::string* name : {&at.chain, &at.platform, &at.target}) {
    if (!install::validSegment(*name)) return base::errorf("bad release name \"{}\"", *name);
  }
  // Two layers come back: an error when reading failed, and an empty optional when the target has
  // no manifest. Each ends in a message of its own.
  auto served = readSignedManifest(servedDir(at.out, at.chain, at.target, at.platform));
  if (!served) return served.error();
  if (!*served) return base::errorf("there is no manifest");
  auto m = install::checkManifest(&ring, at.chain, at.platform, (*served)->bytes, (*served)->sig);
  if (!m) return m.error();
  // The bytes and the signature are moved out only now, because checkManifest had to read them
  // first.
  return install::FetchedManifest{std::move((*served)->bytes), std::move((*served)->sig),
                                  std::move(*m)};
}

// receivedArtifact puts entry `e` of `version` into `dir` with the setup's own checks: from the
// server by the setup's own fetch, or from the tree.
base::Status receivedArtifact(const selfupdate::Keyring& ring, const ReleaseAt& at,
                              const std::string& version, const std::string& dir,
                              const install::Entry& e) {
  if (!at.url.empty()) {
    return fetcherFor(ring, at).fetchArtifact(base::background(), version, dir, e);
  }
  // The version comes from the manifest, not from the command line, and names a folder in the path
  // below, so it gets the same segment test as the names the user typed.
  if (!install::validSegment(version)) {
    return base::errorf("install: bad release version \"{}\"", version);
  }
  // This must stay ahead of openRead, which joins the entry's name into a path.
  if (auto st = install::checkEntry(e); !st) return st;
  // Artifacts are read from the version's folder, not the target's: if stable names 1.4.0, the
  // manifest came from the folder of stable and the files come from the folder of 1.4.0.
  auto served = platform::openRead(
      platform::joinPath(servedDir(at.out, at.chain, version, at.platform), e.name));
  if (!served) return served.error();
  // The setup stops reading one byte past the size the manifest names; here the file's true
  // size is known, and says how it was damaged.
  auto size = served->size();
  if (!size) return size.error();
  if (*size != static_cast<uint64_t>(e.size)) {
    return base::errorf("{}: {} is {} bytes, manifest says {}",
                        base::wrapped(install::errArtifactMismatch), e.name, *size, e.size);
  }
  Progress progress;
  progress.start("checking " + e.name, static_cast<uint64_t>(std::max<int64_t>(e.size, 0)));
  // receiveArtifact reads through this wrapper, so the progress advances as the file is consumed
  // and the file is read once.
  ProgressReader counted(*served, progress);
  auto st = install::receiveArtifact(counted, dir, e);
  if (st) progress.finish("as the manifest says");
  return st;
}

// Adds exactly one check and looks at names alone; the script's content is checked later with the
// other artifacts. A plain install.ps1 passes whether or not install.ps1.zst is listed beside it.
void checkScript(const install::Manifest& m, Checks& checks) {
  auto named = [&](std::string_view name) {
    return std::any_of(m.artifacts.begin(), m.artifacts.end(),
                       [&](const install::Entry& e) { return e.name == name; });
  };
  if (named(scriptName)) {
    checks.add("script", true, "install.ps1 is listed uncompressed, as the setup fetches it");
  } else if (named(std::string(scriptName) + std::string(zstdSuffix))) {
    checks.add("script", false,
               "install.ps1 is listed only as install.ps1.zst; the setup fetches install.ps1");
  } else {
    checks.add("script", false, "install.ps1 is not listed; the setup fetches nothing else");
  }
}

// expandedText says what the checked ".zst" artifact `name` in `dir` expanded to.
std::string expandedText(const std::string& dir, std::string_view name) {
  // `name` must end in the suffix, as checkArtifact tests before calling, or the subtraction would
  // cut into the real name. For example, install.ps1.zst becomes install.ps1.
  std::string expanded(name.substr(0, name.size() - zstdSuffix.size()));
  std::error_code ec;
  // With an error_code this overload does not throw. An unreadable size is shown as 0 and leaves
  // the check's outcome alone.
  auto size = std::filesystem::file_size(platform::joinPath(dir, expanded), ec);
  return fmt::format(", expands to {} ({})", expanded, sizeText(ec ? 0 : size));
}

// Adds one check for the entry at `index` and removes that entry's folder on success and failure
// alike, so the artifacts of a large release do not pile up in the scratch folder.
void checkArtifact(const selfupdate::Keyring& ring, const ReleaseAt& at, const install::Manifest& m,
                   size_t index, const std::string& scratch, Checks& checks) {
  const install::Entry& e = m.artifacts[index];
  std::string what = "artifact " + e.name;
  // A folder of its own, so that two entries of one name do not meet.
  std::string dir = platform::joinPath(scratch, std::to_string(index));
  base::Status st = platform::makeDirs(dir);
  // Runs only when the folder was made; otherwise `st` keeps that first error and it becomes the
  // check's detail.
  if (st) st = receivedArtifact(ring, at, m.version, dir, e);
  if (!st) {
    platform::removeTree(dir);
    return checks.add(what, false, st.error().message());
  }
  std::string detail = sizeText(static_cast<uint64_t>(e.size)) + ", sha256 matches";
  // The expanded file is measured in `dir`, so this has to come before removeTree.
  if (e.name.ends_with(zstdSuffix)) detail += expandedText(dir, e.name);
  platform::removeTree(dir);
  checks.add(what, true, detail);
}

}  // namespace

bool Verified::ok() const {
  // all_of is true for an empty range, so without the first test a Verified that holds no checks
  // would pass.
  return !checks.empty() &&
         std::all_of(checks.begin(), checks.end(), [](const Check& c) { return c.ok; });
}

// Runs the checks in order: manifest and signature, script, then each artifact. A missing manifest
// or scratch folder ends the run early with a failed check and `manifest` unset. A failed script
// or artifact check does not stop it, so `manifest` being set means that the run reached its end,
// not that it passed.
Verified verifyRelease(const selfupdate::Keyring& ring, const ReleaseAt& at,
                       const std::function<void(const Check&)>& report) {
  Verified result;
  Checks checks{result, report};
  std::string where = install::releaseDir(at.chain, at.target, at.platform);
  auto fetched = targetManifest(ring, at);
  if (!fetched) {
    // The request error is kept beside the failed check so that verify can tell a server that
    // never answered from a release that is wrong.
    if (const auto* req = base::as<install::http::RequestError>(fetched.error())) {
      result.unreached = *req;
    }
    checks.add("manifest", false, fmt::format("{}: {}", where, fetched.error()));
    return result;
  }
  const install::Manifest& m = fetched->manifest;
  // Dereferenced without a test: this relies on targetManifest having just verified the same bytes
  // and signature under the same keyring.
  auto signer = signerOf(ring, fetched->mBytes, fetched->sig);
  checks.add("signature", true, fmt::format("verifies under {}", fingerprint(*signer)));
  checks.add("manifest", true,
             fmt::format("{}: {} {} version {}, {}", where, m.chain, m.platform, m.version,
                         counted(m.artifacts.size(), "artifact", "artifacts")));
  checkScript(m, checks);
  auto made = platform::makeUniqueDir(platform::tempDir(), "tarnel-verify-");
  if (!made) {
    checks.add("scratch folder", false, made.error().message());
    return result;
  }
  platform::ScratchDir scratch(*made);
  // The loop goes on after a failure, so one run names every damaged artifact. With no artifacts
  // it does nothing, but checkScript has then already recorded a failure.
  for (size_t i = 0; i < m.artifacts.size(); i++) checkArtifact(ring, at, m, i, *made, checks);
  result.manifest = m;
  return result;
}

void printCheck(const Check& c) {
  // The verdict is padded to five columns, so the text after "ok" and after "FAIL" starts in the
  // same place.
  fmt::print("{:<5} {}: {}\n", c.ok ? "ok" : "FAIL", c.what, c.detail);
}

namespace {

struct VerifyArgs {
  std::string keyring;
  ReleaseAt at;
  bool json = false;
};

boost::json::object jsonOf(const ReleaseAt& at, const Verified& v) {
  boost::json::array checks;
  for (const Check& c : v.checks) {
    checks.push_back({{"check", c.what}, {"ok", c.ok}, {"detail", c.detail}});
  }
  boost::json::object out{{"ok", v.ok()},
                          {"chain", at.chain},
                          {"platform", at.platform},
                          {"target", at.target},
                          {"checks", std::move(checks)}};
  // Null when the run ended early. A release with a bad artifact still gives its version, next to
  // "ok": false.
  out["version"] = v.manifest ? boost::json::value(v.manifest->version) : nullptr;
  return out;
}

// unreachedError says why the release was not checked when the server never answered: the
// release and the keyring are not at fault.
base::Error unreachedError(const std::string& where, const std::string& url,
                           const install::http::RequestError& req) {
  if (req.untrusted) {
    return base::errorf(
        "{} was not checked: this machine does not trust the certificate of {} ({}); when the "
        "server's certificate comes from a certificate authority of your own, give that "
        "authority's certificate as SSL_CERT_FILE=CA.pem",
        where, url, req.reason);
  }
  return base::errorf("{} was not checked: {} did not answer ({})", where, url, req.reason);
}

base::Status verify(const VerifyArgs& a) {
  auto ring = readKeyring(a.keyring);
  if (!ring) return ring.error();
  std::function<void(const Check&)> report;
  // Under --json `report` stays empty, so no check lines mix with the JSON object.
  if (!a.json) {
    printCheck({"keyring", true,
                fmt::format("{}: {}: {}", a.keyring, counted(ring->size(), "key", "keys"),
                            keyList(*ring))});
    report = printCheck;
  }
  Verified v = verifyRelease(*ring, a.at, report);
  std::string where = install::releaseDir(a.at.chain, a.at.target, a.at.platform);
  // Printed before the error returns below, so a failed verification still yields its JSON object.
  if (a.json) printJson(jsonOf(a.at, v));
  // Tested before ok(), because an unreached release also holds a failed check and would otherwise
  // be reported as one that setups refuse.
  if (v.unreached) return unreachedError(where, a.at.url, *v.unreached);
  if (!v.ok()) {
    return base::errorf("{} fails: a setup that carries {} would refuse it", where, a.keyring);
  }
  if (!a.json) {
    // Reading the version is sound here: each early return in verifyRelease adds a failed check
    // first, so ok() implies that `manifest` is set.
    fmt::print("verified: a setup that carries {} accepts {} (version {})\n", a.keyring, where,
               v.manifest->version);
  }
  return {};
}

}  // namespace

Command addVerify(CLI::App& app) {
  CLI::App* sub =
      app.add_subcommand("verify", "Check a published release as a setup would, on disk or online");
  // Shared because the options write into these fields during parsing and the returned callback
  // reads them afterwards, when addVerify has long returned.
  auto a = std::make_shared<VerifyArgs>();
  sub->add_option("--keyring", a->keyring, "The keyring.pem that setups carry")
      ->type_name("KEYRING")
      ->required();
  // The group demands exactly one of its two options. When neither is given, missingOptions names
  // them together as "--out or --url".
  CLI::Option_group* where = sub->add_option_group("where");
  where->add_option("--out", a->at.out, "The release tree that publish wrote")->type_name("SITE");
  where->add_option("--url", a->at.url, "The release server's base URL (https)")->type_name("BASE");
  where->require_option(1);
  sub->add_option("--chain", a->at.chain, "Release chain, such as tarnel")->required();
  sub->add_option("--platform", a->at.platform, "Platform, such as windows-amd64")->required();
  sub->add_option("--target", a->at.target, "Release target, such as stable")->required();
  sub->add_flag("--json", a->json, "Print one JSON object instead of lines");
  sub->footer(
      "Reads the target's manifest.json and manifest.json.sig from the tree or fetches them "
      "from the server, verifies them with the setup's own code under KEYRING, and checks every "
      "artifact the manifest lists: its size and SHA-256, and a .zst artifact's expansion. One "
      "line per check; exit code 0 only when a setup carrying KEYRING would accept the "
      "release.\n\nExample:\n  tarnel-release verify --keyring keys/keyring.pem --url "
      "https://releases.example.com --chain tarnel --platform windows-amd64 --target stable");
  return {sub, [a] {
            auto st = verify(*a);
            if (!st) return base::Status(base::errorf("verify: {}", st.error()));
            return st;
          }};
}

}  // namespace release
