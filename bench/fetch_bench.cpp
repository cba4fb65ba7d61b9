// fetch_bench: downloads and verifies artifacts from a release server with
// install::Fetcher::Artifact, and the same artifacts with `curl -s -o f URL && sha256sum f`,
// each in a child process of its own, and prints their speeds, the speed ratio and each child's
// peak resident memory (ru_maxrss). bench/fetch_bench.sh serves the artifacts over HTTPS on
// loopback and runs it; the server's authority comes from SSL_CERT_FILE.
//
//   fetch_bench BASE SERVED DOWNLOADS ROUNDS NAME...
//
// BASE is the server's base URL, which serves the folder SERVED's files NAME... as
// BASE/tarnel/bench/windows-amd64/NAME; DOWNLOADS is an empty folder for the downloads.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/install/fetch.h"
#include "agent/platform/crypto.h"
#include "agent/platform/platform.h"
#include "bench/child_run.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view benchVersion = "bench";

using measure::Run;

// digest is the SHA-256 of the file at `path`, read in 1 MiB pieces.
base::Result<std::string> digest(const std::string& path) {
  auto f = platform::openRead(path);
  if (!f) return f.error();
  platform::crypto::Sha256 sha;
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = f->read(buf);
    if (!n) return n.error();
    if (*n == 0) return sha.hex();
    sha.update(std::string_view(buf.data(), *n));
  }
}

// fetchOnly is the child that downloads and verifies one artifact and does nothing else.
int fetchOnly(const std::string& base, const std::string& dir, install::Entry entry) {
  install::Fetcher fetcher{
      .baseUrl = base,
      .chain = "tarnel",
      .platform = "windows-amd64",
      .keyring = nullptr,
      .client = std::make_shared<install::http::Client>(install::stopPatience),
  };
  auto done = fetcher.fetchArtifact(base::background(), benchVersion, dir, entry);
  if (!done) fmt::print(stderr, "{}\n", done.error().message());
  return done ? 0 : 1;
}

int fail(std::string_view message) {
  fmt::print(stderr, "{}\n", message);
  return 1;
}

double mibPerSecond(uint64_t bytes, double seconds) {
  return double(bytes) / (1 << 20) / seconds;
}

// Best is the fastest round of each side, with the largest peak memory of all rounds.
struct Best {
  Run fetch{.seconds = 1e9}, curl{.seconds = 1e9};
  long fetchMaxRss = 0, curlMaxRss = 0;
};

// bench runs `rounds` rounds of both downloads of the artifact `name`, alternating which goes
// first so that writing back the previous round's file weighs on both alike.
base::Result<Best> bench(const std::string& self, const std::string& base,
                         const std::string& served, const std::string& downloads, int rounds,
                         const std::string& name) {
  std::string source = platform::joinPath(served, name);
  auto sha = digest(source);
  if (!sha) return sha.error();
  std::string size = std::to_string(fs::file_size(source));
  std::string url = fmt::format("{}/tarnel/{}/windows-amd64/{}", base, benchVersion, name);
  std::string fetched = platform::joinPath(downloads, name);
  std::string curled = platform::joinPath(downloads, "f");
  // sha256sum prints the digest first; the child fails unless it is the manifest's.
  std::string curl = fmt::format(
      "curl -s --cacert \"$SSL_CERT_FILE\" -o '{0}' '{1}' && sha256sum '{0}' | grep -q '^{2} '",
      curled, url, *sha);
  Best best;
  for (int round = 0; round < rounds; round++) {
    fs::remove(fetched);
    fs::remove(curled);
    Run f, c;
    if (round % 2 == 0) f = measure::runChild({self, "--fetch", base, downloads, name, *sha, size});
    c = measure::runChild({"sh", "-c", curl});
    if (round % 2 == 1) f = measure::runChild({self, "--fetch", base, downloads, name, *sha, size});
    if (f.status != 0) return base::errorf("{}: the fetch failed", name);
    if (c.status != 0) return base::errorf("{}: curl or its digest failed", name);
    fmt::print("  round {}: Artifact {:.3f} s ({} KiB), curl + sha256sum {:.3f} s ({} KiB)\n",
               round + 1, f.seconds, f.maxRssKiB, c.seconds, c.maxRssKiB);
    if (f.seconds < best.fetch.seconds) best.fetch = f;
    if (c.seconds < best.curl.seconds) best.curl = c;
    best.fetchMaxRss = std::max(best.fetchMaxRss, f.maxRssKiB);
    best.curlMaxRss = std::max(best.curlMaxRss, c.maxRssKiB);
  }
  fs::remove(fetched);
  fs::remove(curled);
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 6 && args[0] == "--fetch") {
    return fetchOnly(args[1], args[2], {args[3], args[4], std::stoll(args[5]), 0});
  }
  if (args.size() < 5) return fail("usage: fetch_bench BASE SERVED DOWNLOADS ROUNDS NAME...");
  const std::string &base = args[0], &served = args[1], &downloads = args[2];
  int rounds = std::stoi(args[3]);
  std::string self = fs::canonical("/proc/self/exe");

  bool met = true;
  long smallest = 0, largest = 0;
  for (size_t i = 4; i < args.size(); i++) {
    uint64_t size = fs::file_size(platform::joinPath(served, args[i]));
    fmt::print("{} ({} MiB) from {}:\n", args[i], size >> 20, base);
    auto best = bench(self, base, served, downloads, rounds, args[i]);
    if (!best) return fail(best.error().message());
    double ratio = best->curl.seconds / best->fetch.seconds;
    fmt::print(
        "  fastest: Artifact {:.0f} MiB/s, curl + sha256sum {:.0f} MiB/s, speed ratio {:.2f} "
        "(target >= 1.5)\n",
        mibPerSecond(size, best->fetch.seconds), mibPerSecond(size, best->curl.seconds), ratio);
    fmt::print(
        "  peak memory (ru_maxrss, largest of the rounds): Artifact {} KiB (target < 16384), "
        "curl {} KiB\n",
        best->fetchMaxRss, best->curlMaxRss);
    met = met && ratio >= 1.5 && best->fetchMaxRss < 16384;
    largest = std::max(largest, best->fetchMaxRss);
    smallest = smallest == 0 ? best->fetchMaxRss : std::min(smallest, best->fetchMaxRss);
  }
  fmt::print("Artifact's peak memory across sizes: {} to {} KiB\n", smallest, largest);
  fmt::print("targets {}\n", met ? "met" : "NOT met");
  return 0;
}
