// extract_bench: unpacks a 256 MiB archive of 2,000 mixed entries with the payload's
// `extract` and with `unzip -q`, and prints both times, their ratio and the peak resident
// memory of the process that ran `extract`. Times are wall-clock and CPU (user + system)
// seconds, the best of three runs each; on a shared machine the CPU ratio is the steadier one.
//
// Usage: extract_bench [work-dir]   (default: <temp>/tarnel-extract-bench; the archive is
// built there on the first run and reused afterwards)
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/payload/payload.h"
#include "agent/platform/platform.h"

namespace {

constexpr int entryCount = 2000;
constexpr int rounds = 3;
const char* const unzipProgram = "/usr/bin/unzip";

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Collect keeps a child's output.
struct Collect : base::Writer {
  std::string text;
  base::Status write(std::string_view b) override {
    text += b;
    return {};
  }
};

// run starts a program and fails loudly when it does not exit with 0.
std::string run(const std::string& program, std::vector<std::string> args) {
  Collect out;
  auto done = platform::runProcess({program, std::move(args), platform::environment()}, out);
  if (!done || done->code != 0) {
    fmt::print(stderr, "{} failed: {}\n{}", program, done ? "" : done.error().message(), out.text);
    std::exit(1);
  }
  return out.text;
}

// peakResidentKiB is the process's high-water mark of resident memory.
long peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::string textBytes(std::mt19937_64& rng, size_t n) {
  static const std::vector<std::string> words = [] {
    std::mt19937_64 w(7);
    std::vector<std::string> out;
    for (int i = 0; i < 600; i++) {
      std::string word;
      for (size_t k = 0, len = 2 + w() % 9; k < len; k++) word += static_cast<char>('a' + w() % 26);
      out.push_back(word);
    }
    return out;
  }();
  std::string s;
  while (s.size() < n) {
    s += words[rng() % words.size()];
    s += rng() % 12 == 0 ? '\n' : ' ';
  }
  s.resize(n);
  return s;
}

std::string randomBytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// compressedBytes is deflated text, as an archive of already-compressed files would hold.
std::string compressedBytes(std::mt19937_64& rng, size_t n) {
  std::string text = textBytes(rng, n * 3);
  uLongf len = compressBound(static_cast<uLong>(text.size()));
  std::string out(len, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(text.data()),
            static_cast<uLong>(text.size()), 9);
  out.resize(len);
  return out;
}

void writeFile(const std::string& path, const std::string& bytes) {
  auto f = platform::createFile(path, 0644, platform::Create::truncate);
  if (!f || !f->write(bytes) || !f->close()) {
    fmt::print(stderr, "cannot write {}\n", path);
    std::exit(1);
  }
}

// buildArchive writes 2,000 files of text, random data and compressed data into a tree and
// has Info-ZIP zip pack them, storing what does not shrink.
void buildArchive(const std::string& work, const std::string& archive) {
  std::string src = work + "/src";
  platform::removeTree(src);
  std::mt19937_64 rng(42);
  for (int i = 0; i < entryCount; i++) {
    std::string dir = fmt::format("{}/d{:02}", src, i % 40);
    if (i < 40 && !platform::makeDirs(dir)) std::exit(1);
    switch (i % 3) {
      case 0:
        writeFile(fmt::format("{}/text{}.txt", dir, i), textBytes(rng, 120000 + rng() % 240000));
        break;
      case 1:
        writeFile(fmt::format("{}/random{}.bin", dir, i), randomBytes(rng, 84000 + rng() % 168000));
        break;
      case 2:
        writeFile(fmt::format("{}/packed{}.gz", dir, i),
                  compressedBytes(rng, 84000 + rng() % 168000));
        break;
    }
  }
  run("/bin/sh", {"-c", fmt::format("cd '{}' && zip -q -r '{}.tmp' . && mv '{}.tmp' '{}'", src,
                                    archive, archive, archive)});
  platform::removeTree(src);
}

// extractChild is the child's side: unpack and report seconds and peak memory.
int extractChild(const std::string& archive, const std::string& dir) {
  long before = peakResidentKiB();
  auto start = Clock::now();
  auto f = platform::openRead(archive);
  if (!f) return 1;
  auto size = f->size();
  if (!size) return 1;
  auto z = payload::carried(*f, *size);
  if (!z) {
    fmt::print("{}\n", z.error().message());
    return 1;
  }
  if (auto st = payload::extract(*z, dir); !st) {
    fmt::print("{}\n", st.error().message());
    return 1;
  }
  fmt::print("{} {} {} {}\n", secondsSince(start), before, peakResidentKiB(), z->entries.size());
  return 0;
}

// Timed is one timed run of a program: wall-clock seconds, the CPU seconds (user and system)
// that it used, and its output.
struct Timed {
  double wall = 0, cpu = 0;
  std::string output;
};

// timed runs a program under the shell, whose `times` reports the CPU time of its children;
// the machine may be shared, so CPU time is the steadier figure.
Timed timed(const std::string& program, std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", "\"$0\" \"$@\" || exit 1; times", program});
  auto start = Clock::now();
  std::string out = run("/bin/sh", std::move(args));
  Timed t{secondsSince(start), 0, out};
  size_t last = out.find_last_not_of('\n');
  size_t line = out.rfind('\n', last);
  int um = 0, sm = 0;
  double us = 0, ss = 0;
  if (last == std::string::npos ||
      std::sscanf(out.c_str() + (line == std::string::npos ? 0 : line + 1), "%dm%lfs %dm%lfs", &um,
                  &us, &sm, &ss) != 4) {
    fmt::print(stderr, "cannot read the times of {}: {}\n", program, out);
    std::exit(1);
  }
  t.cpu = um * 60 + us + sm * 60 + ss;
  return t;
}

// Figures are the best of several runs of one tool.
struct Figures {
  double wall = 1e9, cpu = 1e9;
  long before = 0, peak = 0;
  size_t entries = 0;

  void add(const Timed& t) {
    wall = std::min(wall, t.wall);
    cpu = std::min(cpu, t.cpu);
  }
};

void timeExtract(const std::string& self, const std::string& archive, const std::string& dir,
                 Figures& fig) {
  Timed t = timed(self, {"--extract", archive, dir});
  double seconds;
  long before, peak;
  size_t entries;
  if (std::sscanf(t.output.c_str(), "%lf %ld %ld %zu", &seconds, &before, &peak, &entries) != 4) {
    fmt::print(stderr, "extract child said: {}\n", t.output);
    std::exit(1);
  }
  fig.add(t);
  fig.before = before;
  fig.peak = std::max(fig.peak, peak);
  fig.entries = entries;
}

void freshDir(const std::string& dir) {
  platform::removeTree(dir);
  if (!platform::makeDirs(dir)) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--extract") return extractChild(args[1], args[2]);
  std::string work = args.empty() ? platform::tempDir() + "/tarnel-extract-bench" : args[0];
  std::string archive = work + "/bench.zip";
  auto self = platform::ownPath();
  if (!self || !platform::exists(unzipProgram) || !platform::makeDirs(work)) {
    fmt::print(stderr, "needs its own path, {} and a work directory\n", unzipProgram);
    return 1;
  }
  if (!platform::exists(archive)) {
    fmt::print("building {} ...\n", archive);
    buildArchive(work, archive);
  }
  auto bytes = platform::readFile(archive);  // also warms the page cache for both tools
  if (!bytes) return 1;
  fmt::print("archive: {} ({:.1f} MiB)\n", archive, static_cast<double>(bytes->size()) / (1 << 20));
  bytes->clear();
  bytes->shrink_to_fit();

  Figures unzip, ours;
  for (int r = 0; r < rounds; r++) {
    freshDir(work + "/unzip-out");
    unzip.add(timed(unzipProgram, {"-q", "-o", archive, "-d", work + "/unzip-out"}));
    freshDir(work + "/extract-out");
    timeExtract(*self, archive, work + "/extract-out", ours);
  }
  platform::removeTree(work + "/unzip-out");
  platform::removeTree(work + "/extract-out");
  fmt::print("entries: {}\n", ours.entries);
  fmt::print("unzip -q: {:.3f} s wall, {:.3f} s CPU (best of {})\n", unzip.wall, unzip.cpu, rounds);
  fmt::print("extract:  {:.3f} s wall, {:.3f} s CPU (best of {})\n", ours.wall, ours.cpu, rounds);
  fmt::print("speed ratio (unzip / extract): {:.2f}x wall, {:.2f}x CPU (target >= 2x)\n",
             unzip.wall / ours.wall, unzip.cpu / ours.cpu);
  fmt::print("extract peak resident memory: {:.1f} MiB (process start: {:.1f} MiB; target < 32)\n",
             static_cast<double>(ours.peak) / 1024, static_cast<double>(ours.before) / 1024);
  return 0;
}
