// expand_bench: expands a 1 GiB artifact of mixed content with install::expand and with
// `zstd -d`, each in a child process of its own, alternating which goes first, and prints their
// speeds, the ratio of their median times (the figure to judge on a shared machine), and each
// child's peak resident memory (ru_maxrss).
//
//   expand_bench [size-in-MiB (1024)] [rounds (5)] [directory (the temporary directory)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/install/expand.h"
#include "agent/platform/platform.h"
#include "bench/child_run.h"

namespace {

using measure::Run;

// mixedContent writes `size` bytes in 1 MiB pieces: log-like text, random bytes, zeros and
// repetitive binary records, in a fixed pseudo-random order.
bool mixedContent(const std::string& path, size_t size) {
  auto f = platform::createFile(path, 0644, platform::Create::truncate);
  if (!f) return false;
  // The constant seed makes the sequence repeat, so a given size yields the same bytes on each run
  // and results from different runs can be compared.
  std::mt19937_64 random(42);
  std::string piece(1 << 20, '\0');
  for (size_t done = 0; done < size; done += piece.size()) {
    // Of the seven equally likely values, three pick text, two random bytes, one zeros and one
    // records, so about 3/7 of the pieces are text.
    switch (random() % 7) {
      case 0:
      case 1:
      case 2:
        for (size_t i = 0; i < piece.size();) {
          std::string line =
              fmt::format("2024-05-{:02} worker {} handled request {} in {} ms\n",
                          random() % 28 + 1, random() % 16, random() % 100000, random() % 500);
          // The last line is cut where the piece ends, so replace overwrites in place and the
          // piece stays at 1 MiB, which the outer loop's step relies on.
          size_t n = std::min(line.size(), piece.size() - i);
          piece.replace(i, n, line, 0, n);
          i += n;
        }
        break;
      case 3:
      case 4:
        for (size_t i = 0; i + 8 <= piece.size(); i += 8) {
          uint64_t v = random();
          std::memcpy(&piece[i], &v, 8);
        }
        break;
      case 5:
        std::fill(piece.begin(), piece.end(), '\0');
        break;
      case 6:
        // Each record is its index followed by a value below 256, both as 8-byte integers, giving
        // 65536 records per piece.
        for (size_t i = 0; i + 16 <= piece.size(); i += 16) {
          uint64_t record[2] = {i / 16, random() % 256};
          std::memcpy(&piece[i], record, 16);
        }
        break;
    }
    // The last write is trimmed when size is not a multiple of 1 MiB, while the piece itself keeps
    // its length.
    if (!f->write(std::string_view(piece).substr(0, std::min(piece.size(), size - done)))) {
      return false;
    }
  }
  return bool(f->close());
}

// Reads both files in lockstep and stops at the first difference. A failed open or read counts as
// a difference, and so do unequal read counts, which is how a shorter file shows up.
bool sameContent(const std::string& a, const std::string& b) {
  auto fa = platform::openRead(a);
  auto fb = platform::openRead(b);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    auto na = fa->read(ba);
    auto nb = fb->read(bb);
    if (!na || !nb || *na != *nb) return false;
    if (*na == 0) return true;
    if (!std::equal(ba.begin(), ba.begin() + long(*na), bb.begin())) return false;
  }
}

int fail(std::string_view message) {
  fmt::print(stderr, "{}\n", message);
  return 1;
}

double mibPerSecond(uint64_t bytes, double seconds) {
  return double(bytes) / (1 << 20) / seconds;
}

// Takes its own copy, so sorting leaves the caller's list in round order. The list must not be
// empty; an even count averages the middle two, so {4, 1, 3, 2} gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  // The child's side, started by the rounds below. It has to come before the size is parsed, since
  // std::stoull throws on "--expand".
  if (argc == 3 && std::string(argv[1]) == "--expand") {
    auto done = install::expand(argv[2], 0644);
    if (!done) fmt::print(stderr, "{}\n", done.error().message());
    return done ? 0 : 1;
  }
  uint64_t size = (argc > 1 ? std::stoull(argv[1]) : 1024) << 20;
  int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
  std::string parent = argc > 3 ? argv[3] : platform::tempDir();

  auto dir = platform::makeUniqueDir(parent, "tarnel-expand-bench-");
  if (!dir) return fail(dir.error().message());
  std::string raw = platform::joinPath(*dir, "raw");
  std::string packed = raw + ".zst";
  std::string artifact = platform::joinPath(*dir, "artifact.zst");
  std::string expanded = platform::joinPath(*dir, "artifact");
  std::string reference = platform::joinPath(*dir, "reference");
  std::string self = fs::canonical("/proc/self/exe");

  if (!mixedContent(raw, size)) return fail("cannot write " + raw);
  // Compression is preparation and is not part of any measured time, so it may use all cores
  // (-T0).
  if (measure::runChild({"zstd", "-q", "-f", "-T0", raw, "-o", packed}).status != 0)
    return fail("zstd failed");
  fmt::print("artifact: {} MiB of mixed content, {:.1f} MiB compressed (zstd -3), in {}\n",
             size >> 20, double(fs::file_size(packed)) / (1 << 20), *dir);

  // The huge starting times lose to any real run, so the first round replaces them.
  Run fastestExpand{1e9, 1e9, 0, 0}, fastestZstd{1e9, 1e9, 0, 0};
  double leastCpuExpand = 1e9, leastCpuZstd = 1e9;
  std::vector<double> expandTimes, zstdTimes, expandCpu, zstdCpu;
  for (int round = 0; round < rounds; round++) {
    fs::remove(expanded);
    fs::remove(reference);
    // A hard link costs no copying, and removing it leaves the data reachable through packed,
    // which zstd and later rounds still need. The name must be free again by the next round, as
    // creating a link over an existing file throws.
    fs::create_hard_link(packed, artifact);  // expand removes its input
    // Alternating the order spreads the cost of writing back the previous output evenly.
    Run e, z;
    // Expand goes first in even rounds, counted from zero, so with five rounds it leads in three.
    if (round % 2 == 0) e = measure::runChild({self, "--expand", artifact});
    z = measure::runChild({"zstd", "-d", "-q", "-f", packed, "-o", reference});
    if (round % 2 == 1) e = measure::runChild({self, "--expand", artifact});
    if (e.status != 0 || z.status != 0) return fail("a run failed");
    fmt::print(
        "round {}: expand {:.3f} s ({:.3f} s CPU, {} KiB), zstd -d {:.3f} s ({:.3f} s CPU, "
        "{} KiB)\n",
        round + 1, e.seconds, e.cpuSeconds, e.maxRssKiB, z.seconds, z.cpuSeconds, z.maxRssKiB);
    // The whole run is kept, so the peak memory printed at the end belongs to the run with the
    // least wall time. The least CPU time is tracked apart and may come from another round.
    if (e.seconds < fastestExpand.seconds) fastestExpand = e;
    if (z.seconds < fastestZstd.seconds) fastestZstd = z;
    expandTimes.push_back(e.seconds);
    zstdTimes.push_back(z.seconds);
    expandCpu.push_back(e.cpuSeconds);
    zstdCpu.push_back(z.cpuSeconds);
    leastCpuExpand = std::min(leastCpuExpand, e.cpuSeconds);
    leastCpuZstd = std::min(leastCpuZstd, z.cpuSeconds);
  }
  // Only the last round's expansion is still on disk, so it alone is compared.
  bool same = sameContent(expanded, raw);
  fmt::print("output matches the original: {}\n", same ? "yes" : "NO");
  fmt::print("median: expand {:.3f} s ({:.3f} s CPU), zstd -d {:.3f} s ({:.3f} s CPU)\n",
             median(expandTimes), median(expandCpu), median(zstdTimes), median(zstdCpu));
  // Above 1 means expand is faster: medians of 2.2 s for zstd and 2.0 s for expand give 1.1. The
  // target is only printed and does not affect the exit status.
  fmt::print(
      "speed ratio of the medians (zstd -d / expand): {:.3f} wall, {:.3f} CPU (target >= 1.1)\n",
      median(zstdTimes) / median(expandTimes), median(zstdCpu) / median(expandCpu));
  // Speeds count uncompressed bytes: 1024 MiB expanded in 2 s is 512 MiB/s.
  fmt::print("fastest: expand {:.0f} MiB/s, zstd -d {:.0f} MiB/s, speed ratio {:.3f}\n",
             mibPerSecond(size, fastestExpand.seconds), mibPerSecond(size, fastestZstd.seconds),
             fastestZstd.seconds / fastestExpand.seconds);
  fmt::print("least CPU time: expand {:.3f} s, zstd -d {:.3f} s, ratio {:.3f}\n", leastCpuExpand,
             leastCpuZstd, leastCpuZstd / leastCpuExpand);
  fmt::print("peak memory (ru_maxrss) of the fastest runs: expand {} KiB, zstd -d {} KiB\n",
             fastestExpand.maxRssKiB, fastestZstd.maxRssKiB);
  platform::removeTree(*dir);
  return same ? 0 : 1;
}
