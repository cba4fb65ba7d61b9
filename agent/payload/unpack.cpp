// Unpacking the payload's entries under a directory. Everything that touches names happens in
// central directory order on the calling thread: the locality test, making directories, reading
// the local header and creating the file. A pool of workers then decodes and writes each
// entry's data into its open file, the one costly part. An entry's failure found by a worker
// may come after later entries went ahead; those later entries' files and directories are then
// removed, so the outcome is that of unpacking one entry after another.
#include "agent/payload/payload.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "agent/base/path.h"
#include "agent/base/quote.h"
#include "agent/payload/internal/entry.h"

namespace payload {

namespace {

constexpr unsigned maxWorkers = 4;
// The memory that all workers together may use for entries decoded in one piece: with the
// program's own, it keeps unpacking under 32 MiB.
constexpr size_t wholeBudget = 16 << 20;
// Entries whose files are created but whose data no worker has taken yet, per worker. Each
// holds an open file.
constexpr size_t queuedPerWorker = 2;
constexpr size_t noFailure = std::numeric_limits<size_t>::max();

// A worker gives up on an entry after an earlier one failed; the error goes nowhere.
constexpr base::Sentinel errGivenUp{"zip: an earlier entry failed"};

// Target is where an entry goes: its own path and its parent directory.
struct Target {
  std::string path;
  std::string parent;
};

// targetOf places the cleaned Windows-style relative name `rel` under `dir`, written with the
// platform's separator.
Target targetOf(const std::string& dir, std::string rel) {
  if (rel == ".") return {dir, dir};
  std::replace(rel.begin(), rel.end(), '\\', platform::separator);
  size_t cut = rel.rfind(platform::separator);
  std::string parent = cut == std::string::npos ? dir : platform::joinPath(dir, rel.substr(0, cut));
  return {platform::joinPath(dir, rel), std::move(parent)};
}

// localName is an entry's name with "/" turned into "\", as the locality test takes it.
std::string localName(const ZipEntry& e) {
  std::string name = e.name;
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

std::string parentOf(const std::string& path) {
  size_t cut = path.rfind(platform::separator);
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

base::Error unpacking(const ZipEntry& e, const base::Error& err) {
  return base::errorf("unpacking {}: {}", e.name, base::wrapped(err));
}

// Effects is what unpacking one entry added to the tree, which an earlier entry's failure
// found later takes away again.
struct Effects {
  bool createdFile = false;
  // How many trailing elements of the entry's directory (its parent, or itself for a
  // directory entry) did not exist before.
  uint16_t newDirs = 0;
};

// Job is an entry whose file is open and whose data is still to be copied into it.
struct Job {
  size_t index;
  uint64_t start;
  platform::File file;
};

// UntilEarlierFails writes into an entry's file while no earlier entry has failed.
class UntilEarlierFails final : public base::Writer {
 public:
  UntilEarlierFails(platform::File& file, const std::atomic<size_t>& failedAt, size_t index)
      : file_(file), failedAt_(failedAt), index_(index) {}

  base::Status write(std::string_view bytes) override {
    if (failedAt_.load(std::memory_order_relaxed) < index_) return errGivenUp;
    return file_.write(bytes);
  }

 private:
  platform::File& file_;
  const std::atomic<size_t>& failedAt_;
  size_t index_;
};

class Unpacker {
 public:
  Unpacker(const Archive& z, const std::string& dir, unsigned workers, const base::Context& ctx)
      : z_(z),
        dir_(dir),
        ctx_(ctx),
        effects_(z.entries.size()),
        wholeLimit_(wholeBudget / workers) {
    for (unsigned i = 0; workers > 1 && i < workers; i++) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer threads, or none: then the calling thread copies
      }
    }
  }

  ~Unpacker() { stop(); }
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;

  base::Status run() {
    size_t i = 0;
    for (; i < z_.entries.size() && failedAt_.load() > i; i++) {
      if (ctx_.cancelled.load()) {
        fail(i, errUnpackStopped);
        break;
      }
      auto job = prepare(i);
      if (!job) {
        fail(i, job.error());
        break;
      }
      if (*job) submit(std::move(**job));
    }
    stop();
    size_t failed = failedAt_.load();
    if (failed == noFailure) return {};
    undo(failed + 1, std::min(i + 1, z_.entries.size()));
    return failure_;
  }

 private:
  // prepare does everything for entry `i` that touches names, and returns the copy that is
  // left, if any.
  base::Result<std::optional<Job>> prepare(size_t i) {
    const ZipEntry& e = z_.entries[i];
    std::string name = localName(e);
    std::string cleaned = base::cleanWindows(name);
    // A file entry that names the folder itself ("a/..") has no path inside it either.
    if (!isLocalName(name) || (cleaned == "." && !isDirectoryEntry(e))) {
      return base::errorf("the payload's {} is not a path inside it", base::quote(e.name));
    }
    Target target = targetOf(dir_, cleaned);
    if (isDirectoryEntry(e)) {
      if (auto made = makeDirs(i, target.path); !made) return made.error();
      return std::nullopt;
    }
    if (auto made = makeDirs(i, target.parent); !made) return made.error();
    auto start = internal::dataStart(z_, e);
    if (!start) return unpacking(e, start.error());
    // Something already there (an earlier entry's file, perhaps still being written) may only
    // change once every earlier entry is known to have succeeded, since nothing could restore it.
    bool existed = platform::exists(target.path);
    if (existed) {
      waitIdle();
      if (failedAt_.load() < i) return std::nullopt;
    }
    auto file = platform::createFile(target.path, 0644, platform::Create::truncate);
    if (!file) return unpacking(e, file.error());
    effects_[i].createdFile = !existed;
    return Job{i, *start, std::move(*file)};
  }

  // makeDirs makes `path` and its missing parents for entry `i`, noting which were missing.
  base::Status makeDirs(size_t i, const std::string& path) {
    if (madeDirs_.contains(path)) return {};
    uint16_t missing = 0;
    for (std::string p = path; p.size() > dir_.size() && !madeDirs_.contains(p) &&
                               !platform::exists(p) && missing < maxNewDirs;
         p = parentOf(p)) {
      missing++;
    }
    effects_[i].newDirs = missing;
    if (auto made = platform::makeDirs(path); !made) return made;
    for (std::string p = path; p.size() > dir_.size() && madeDirs_.insert(p).second;
         p = parentOf(p)) {
    }
    return {};
  }

  // submit hands a job to the workers, waiting for room; without workers it copies at once.
  void submit(Job job) {
    if (threads_.empty()) {
      if (!inline_) inline_.emplace(wholeLimit_);
      copy(job, *inline_);
      return;
    }
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queue_.size() < queuedPerWorker * threads_.size(); });
    queue_.push_back(std::move(job));
    pending_++;
    work_.notify_one();
  }

  // waitIdle waits until every submitted job is done.
  void waitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return pending_ == 0; });
  }

  // stop lets the workers finish what was submitted and waits for them to end.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  void work() {
    internal::Buffers buffers(wholeLimit_);
    for (;;) {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [&] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      room_.notify_one();
      copy(job, buffers);
      lock.lock();
      if (--pending_ == 0) idle_.notify_all();
    }
  }

  // copy writes the job's data into its file and closes it, unless an earlier entry failed.
  void copy(Job& job, internal::Buffers& buffers) {
    const ZipEntry& e = z_.entries[job.index];
    if (failedAt_.load() < job.index) return;  // its file closes and goes with the undoing
    UntilEarlierFails out(job.file, failedAt_, job.index);
    auto copied = internal::copyEntry(z_, e, job.start, out, buffers);
    auto closed = job.file.close();
    if (!copied) return fail(job.index, unpacking(e, copied.error()));
    if (!closed) return fail(job.index, unpacking(e, closed.error()));
  }

  // fail records entry `i`'s failure unless an earlier entry's is known.
  void fail(size_t i, base::Error err) {
    std::lock_guard lock(failureMutex_);
    if (i >= failedAt_.load()) return;
    failure_ = std::move(err);
    failedAt_.store(i);
  }

  // undo removes what entries `from` to `to` (not included) added, the latest first.
  void undo(size_t from, size_t to) {
    for (size_t i = to; i-- > from;) {
      const Effects& fx = effects_[i];
      if (!fx.createdFile && fx.newDirs == 0) continue;
      const ZipEntry& e = z_.entries[i];
      Target target = targetOf(dir_, base::cleanWindows(localName(e)));
      if (fx.createdFile) base::ignore(platform::removeFile(target.path));
      if (fx.newDirs == 0) continue;
      // Nothing of an earlier entry lies inside a directory that a later one made.
      std::string top = isDirectoryEntry(e) ? target.path : target.parent;
      for (uint16_t n = 1; n < fx.newDirs; n++) top = parentOf(top);
      platform::removeTree(top);
    }
  }

  // Deeper trees than this are not looked at for missing directories; an entry's name is
  // shorter than 65,536 bytes, so it has fewer elements.
  static constexpr uint16_t maxNewDirs = std::numeric_limits<uint16_t>::max();

  const Archive& z_;
  const std::string& dir_;
  const base::Context& ctx_;
  std::vector<Effects> effects_;
  std::unordered_set<std::string> madeDirs_;  // directories known to exist under dir_
  size_t wholeLimit_;                         // each thread's limit for entries in one piece
  std::optional<internal::Buffers> inline_;   // the calling thread's, when it copies

  std::mutex failureMutex_;
  std::atomic<size_t> failedAt_{noFailure};
  base::Error failure_ = errGivenUp;

  std::mutex mutex_;
  std::condition_variable work_;  // a job was queued, or the workers are to stop
  std::condition_variable room_;  // a job left the queue
  std::condition_variable idle_;  // no job is queued or being copied
  std::deque<Job> queue_;
  size_t pending_ = 0;  // jobs queued or being copied
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

unsigned unpackWorkers() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, maxWorkers);
}

base::Status extract(const Archive& z, const std::string& dir, unsigned workers,
                     const base::Context& ctx) {
  Unpacker unpacker(z, dir, std::max(workers, 1u), ctx);
  return unpacker.run();
}

}  // namespace payload
