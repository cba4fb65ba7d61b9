// compress_bench: compresses the same input with the release tool's own compression (serveAll,
// as `publish --zstd` runs it) and with `zstd -9 -T2`, each in a child process of its own,
// alternating which goes first, and prints both times, their processor time and the ratio of
// the median times. It does so for two inputs made of this machine's programs and libraries:
// one large artifact (the files joined) and many small artifacts (the files themselves).
//
//   compress_bench [size-in-MB (500)] [rounds (3)] [directory (the temporary directory)]
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/platform/platform.h"
#include "bench/child_run.h"
#include "tools/tarnel-release/artifact_files.h"

namespace {

namespace fs = std::filesystem;
using measure::Run;

constexpr int level = 9;
// smallestFile and largestSmall bound the files of the many-small-artifacts input.
constexpr uint64_t smallestFile = 4 << 10;
constexpr uint64_t largestSmall = 1 << 20;

// programFiles lists the regular files under the folders that hold this machine's programs and
// libraries, in name order.
std::vector<fs::path> programFiles() {
  std::vector<fs::path> files;
  for (const char* root : {"/usr/lib", "/usr/bin", "/usr/libexec", "/usr/sbin"}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool append(std::ofstream& out, const fs::path& from, uint64_t most) {
  std::ifstream in(from, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (most > 0 && in) {
    in.read(buf.data(), static_cast<std::streamsize>(std::min<uint64_t>(buf.size(), most)));
    out.write(buf.data(), in.gcount());
    most -= static_cast<uint64_t>(in.gcount());
  }
  return static_cast<bool>(out);
}

// makeInputs writes `size` bytes of program files joined into `large`, and copies small program
// files, `size` bytes together, into the folder `small`; it returns the copies' paths.
std::vector<std::string> makeInputs(uint64_t size, const std::string& large,
                                    const std::string& small) {
  std::vector<fs::path> files = programFiles();
  std::ofstream joined(large, std::ios::binary);
  uint64_t done = 0;
  for (const fs::path& f : files) {
    if (done >= size) break;
    std::error_code ec;
    uint64_t n = std::min<uint64_t>(fs::file_size(f, ec), size - done);
    if (ec || !append(joined, f, n)) continue;
    done += n;
  }
  std::vector<std::string> copies;
  fs::create_directories(small);
  done = 0;
  for (const fs::path& f : files) {
    std::error_code ec;
    uint64_t n = fs::file_size(f, ec);
    if (ec || n < smallestFile || n > largestSmall || done >= size) continue;
    std::string copy = fmt::format("{}/{:05}-{}", small, copies.size(), f.filename().string());
    if (!fs::copy_file(f, copy, ec)) continue;
    copies.push_back(copy);
    done += n;
  }
  return copies;
}

// serve is the child that compresses `files` into `outDir` with the release tool's code.
int serve(const std::string& outDir, const std::vector<std::string>& files) {
  std::vector<release::ServeJob> jobs;
  for (const std::string& f : files) {
    jobs.push_back({f, outDir + "/" + fs::path(f).filename().string() + ".zst", true,
                    static_cast<uint64_t>(fs::file_size(f))});
  }
  release::Progress quiet;
  auto served = release::serveAll(jobs, level, quiet);
  if (!served) fmt::print(stderr, "{}\n", served.error().message());
  return served ? 0 : 1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

uint64_t folderSize(const std::string& dir) {
  uint64_t sum = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) sum += e.file_size();
  return sum;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// compare times both sides on `files` for `rounds` rounds and prints what it found; it returns
// whether the tool's output is valid.
bool compare(const std::string& what, const std::vector<std::string>& files, int rounds,
             const std::string& dir) {
  std::string self = fs::canonical("/proc/self/exe");
  std::string toolOut = dir + "/tool-out", zstdOut = dir + "/zstd-out";
  std::vector<std::string> toolArgs{self, "--serve", toolOut};
  std::vector<std::string> zstdArgs{
      "zstd", "-q", "-f", "-" + std::to_string(level), "-T2", "--output-dir-flat", zstdOut};
  toolArgs.insert(toolArgs.end(), files.begin(), files.end());
  zstdArgs.insert(zstdArgs.end(), files.begin(), files.end());
  std::vector<double> toolTimes, zstdTimes, toolCpu, zstdCpu;
  for (int round = 0; round < rounds; round++) {
    for (const std::string& out : {toolOut, zstdOut}) {
      fs::remove_all(out);
      fs::create_directories(out);
    }
    // Alternating the order spreads the cost of writing back the previous output evenly.
    Run t, z;
    if (round % 2 == 0) t = measure::runChild(toolArgs);
    z = measure::runChild(zstdArgs);
    if (round % 2 == 1) t = measure::runChild(toolArgs);
    if (t.status != 0 || z.status != 0) {
      fmt::print("{}: a run failed\n", what);
      return false;
    }
    fmt::print("{} round {}: tool {:.2f} s ({:.2f} s CPU), zstd -9 -T2 {:.2f} s ({:.2f} s CPU)\n",
               what, round + 1, t.seconds, t.cpuSeconds, z.seconds, z.cpuSeconds);
    toolTimes.push_back(t.seconds);
    zstdTimes.push_back(z.seconds);
    toolCpu.push_back(t.cpuSeconds);
    zstdCpu.push_back(z.cpuSeconds);
  }
  fmt::print(
      "{} median: tool {:.2f} s ({:.2f} s CPU), zstd -9 -T2 {:.2f} s ({:.2f} s CPU), "
      "time ratio tool/zstd {:.3f} (target <= 1.1)\n",
      what, median(toolTimes), median(toolCpu), median(zstdTimes), median(zstdCpu),
      median(toolTimes) / median(zstdTimes));
  fmt::print("{} output: tool {:.1f} MB, zstd {:.1f} MB\n", what, double(folderSize(toolOut)) / 1e6,
             double(folderSize(zstdOut)) / 1e6);
  // Every frame the tool wrote must be one that standard zstd reads back to the input.
  std::string check = "cd '" + toolOut + "' && zstd -q -t *.zst";
  if (files.size() == 1) {
    check += " && zstd -q -d -c *.zst | cmp -s - '" + files[0] + "'";
  }
  bool valid = measure::runChild({"sh", "-c", check}).status == 0;
  fmt::print("{} output of the tool read back by zstd: {}\n", what, valid ? "yes" : "NO");
  return valid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--serve") {
    return serve(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  }
  uint64_t size = (argc > 1 ? std::stoull(argv[1]) : 500) * 1000 * 1000;
  int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  std::string parent = argc > 3 ? argv[3] : platform::tempDir();
  auto dir = platform::makeUniqueDir(parent, "tarnel-compress-bench-");
  if (!dir) {
    fmt::print(stderr, "{}\n", dir.error().message());
    return 1;
  }
  std::string large = *dir + "/large.bin";
  std::vector<std::string> small = makeInputs(size, large, *dir + "/small");
  fmt::print("inputs in {}: one file of {:.1f} MB; {} files of 4 KiB to 1 MiB, {:.1f} MB in all\n",
             *dir, double(fs::file_size(large)) / 1e6, small.size(),
             double(folderSize(*dir + "/small")) / 1e6);
  fmt::print("level {}, {} processors, load average {} at the start\n", level,
             std::thread::hardware_concurrency(), loadAverage());
  bool ok = compare("one large", {large}, rounds, *dir);
  ok = compare("many small", small, rounds, *dir) && ok;
  fmt::print("load average {} at the end\n", loadAverage());
  platform::removeTree(*dir);
  return ok ? 0 : 1;
}
