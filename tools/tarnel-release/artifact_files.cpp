#include "tools/tarnel-release/artifact_files.h"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include "agent/platform/crypto.h"
#include "agent/platform/platform.h"
#include "tools/tarnel-release/shared.h"

namespace release {

namespace {

// ServedSink passes bytes on to `out` and `also`, where they are given, and keeps the SHA-256 and
// count of everything that went through.
struct ServedSink final : base::Writer {
  platform::File* out = nullptr;
  base::Writer* also = nullptr;
  platform::crypto::Sha256 sha;
  int64_t size = 0;

  base::Status write(std::string_view bytes) override {
    if (out != nullptr) {
      if (auto st = out->write(bytes); !st) return st;
    }
    if (also != nullptr) {
      if (auto st = also->write(bytes); !st) return st;
    }
    sha.update(bytes);
    size += static_cast<int64_t>(bytes.size());
    return {};
  }
  Served served() { return {sha.hex(), size}; }
};

struct CctxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
using Cctx = std::unique_ptr<ZSTD_CCtx, CctxFree>;

// Compressing compresses what is written to it into one Zstandard frame for `sink`; finish
// ends the frame.
class Compressing final : public base::Writer {
 public:
  Compressing(ZSTD_CCtx* cctx, base::Writer& sink)
      : cctx_(cctx), sink_(sink), buf_(ZSTD_CStreamOutSize()) {}

  base::Status write(std::string_view bytes) override { return step(bytes, ZSTD_e_continue); }
  base::Status finish() { return step({}, ZSTD_e_end); }

 private:
  // step runs the compressor over `input` (all of it) and, with ZSTD_e_end, until the frame is
  // complete, passing what it makes to the sink.
  base::Status step(std::string_view input, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    for (;;) {
      ZSTD_outBuffer out{buf_.data(), buf_.size(), 0};
      size_t left = ZSTD_compressStream2(cctx_, &out, &in, mode);
      if (ZSTD_isError(left)) return base::errorf("zstd: {}", ZSTD_getErrorName(left));
      if (auto st = sink_.write(std::string_view(buf_.data(), out.pos)); !st) return st;
      bool done = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
      if (done) return {};
    }
  }

  ZSTD_CCtx* cctx_;
  base::Writer& sink_;
  std::vector<char> buf_;
};

base::Status copyAll(platform::File& in, base::Writer& out, Progress& progress) {
  ProgressWriter counted(out, progress);
  if (auto n = base::copy(in, counted); !n) return n.error();
  return {};
}

base::Status zstdStatus(size_t r) {
  if (ZSTD_isError(r)) return base::errorf("zstd: {}", ZSTD_getErrorName(r));
  return {};
}

// multiThreadFrom is the size from which a file is compressed by zstd's workers: from about two
// of their jobs at the default level on. A smaller file is one job, which one thread does as
// fast, while other threads compress other files.
constexpr uint64_t multiThreadFrom = 16 << 20;

unsigned processors() {
  return std::max(1u, std::thread::hardware_concurrency());
}

base::Result<Cctx> newCompressor(int level) {
  Cctx cctx(ZSTD_createCCtx());
  if (!cctx) return base::errorf("zstd: out of memory");
  for (auto [param, value] :
       {std::pair{ZSTD_c_compressionLevel, level}, std::pair{ZSTD_c_checksumFlag, 1}}) {
    if (auto st = zstdStatus(ZSTD_CCtx_setParameter(cctx.get(), param, value)); !st) {
      return st.error();
    }
  }
  return cctx;
}

struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Expanding expands the Zstandard frames written to it into `sink`.
class Expanding final : public base::Writer {
 public:
  explicit Expanding(base::Writer& sink)
      : dctx_(ZSTD_createDCtx()), sink_(sink), buf_(ZSTD_DStreamOutSize()) {}

  base::Status write(std::string_view bytes) override {
    if (!dctx_) return base::errorf("zstd: out of memory");
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    while (in.pos < in.size) {
      ZSTD_outBuffer out{buf_.data(), buf_.size(), 0};
      size_t r = ZSTD_decompressStream(dctx_.get(), &out, &in);
      if (auto st = zstdStatus(r); !st) return st;
      if (auto st = sink_.write(std::string_view(buf_.data(), out.pos)); !st) return st;
    }
    return {};
  }

 private:
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx_;
  base::Writer& sink_;
  std::vector<char> buf_;
};

// writeServed creates `dst` and fills it through `fill`, closing it on every way out.
base::Result<Served> writeServed(const std::string& dst,
                                 const std::function<base::Status(ServedSink&)>& fill) {
  auto out = platform::createFile(dst, 0644, platform::Create::exclusive);
  if (!out) return out.error();
  ServedSink sink;
  sink.out = &*out;
  base::Status st = fill(sink);
  base::Status closed = out->close();
  if (!st) return st.error();
  if (!closed) return closed.error();
  return sink.served();
}

// serveOne does `job`, compressing with `cctx`, which it makes at `level` when there is none
// yet and keeps for the next file of the thread.
base::Result<Served> serveOne(const ServeJob& job, int level, Cctx& cctx, Progress& progress) {
  auto in = platform::openRead(job.src);
  if (!in) return in.error();
  if (!job.compress) {
    return writeServed(job.dst, [&](ServedSink& sink) { return copyAll(*in, sink, progress); });
  }
  auto size = in->size();
  if (!size) return size.error();
  if (!cctx) {
    auto made = newCompressor(level);
    if (!made) return made.error();
    cctx = std::move(*made);
  }
  if (auto st = zstdStatus(ZSTD_CCtx_reset(cctx.get(), ZSTD_reset_session_only)); !st) {
    return st.error();
  }
  // Workers compress a large file in the background while this thread reads; a library built
  // without them refuses the setting and compresses on this thread alone.
  int workers = *size >= multiThreadFrom ? static_cast<int>(processors()) : 0;
  base::ignore(zstdStatus(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, workers)));
  // The declared size lets a client refuse a frame that decodes to more or less.
  if (auto st = zstdStatus(ZSTD_CCtx_setPledgedSrcSize(cctx.get(), *size)); !st) {
    return st.error();
  }
  return writeServed(job.dst, [&](ServedSink& sink) {
    Compressing zstd(cctx.get(), sink);
    if (auto st = copyAll(*in, zstd, progress); !st) return st;
    return zstd.finish();
  });
}

}  // namespace

base::Result<std::vector<Served>> serveAll(const std::vector<ServeJob>& jobs, int level,
                                           Progress& progress) {
  std::vector<size_t> order(jobs.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return jobs[a].size > jobs[b].size; });
  std::vector<std::optional<base::Result<Served>>> results(jobs.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    Cctx cctx;
    for (size_t i = next++; i < order.size() && !failed; i = next++) {
      auto& result = results[order[i]];
      result = serveOne(jobs[order[i]], level, cctx, progress);
      if (!*result) failed = true;
    }
  };
  {
    std::vector<std::jthread> pool;
    for (size_t t = 1; t < std::min<size_t>(processors(), jobs.size()); t++) {
      pool.emplace_back(work);
    }
    work();
  }
  std::vector<Served> served;
  for (size_t i = 0; i < jobs.size(); i++) {
    if (results[i] && !*results[i]) return base::errorf("{}: {}", jobs[i].src, results[i]->error());
  }
  for (const auto& result : results) served.push_back(**result);
  return served;
}

base::Result<Served> digestFile(const std::string& path, Progress& progress) {
  auto in = platform::openRead(path);
  if (!in) return in.error();
  ServedSink sink;
  if (auto st = copyAll(*in, sink, progress); !st) return st.error();
  return sink.served();
}

base::Result<Scanned> scanInput(const std::string& path, Progress& progress) {
  auto in = platform::openRead(path);
  if (!in) return in.error();
  PrivateKeyScan scan(*in);
  ServedSink sink;
  sink.also = &scan;
  if (auto st = copyAll(*in, sink, progress); !st) return st.error();
  return Scanned{sink.served(), scan.found()};
}

base::Result<Served> digestExpanded(const std::string& path, Progress& progress) {
  auto in = platform::openRead(path);
  if (!in) return in.error();
  ServedSink sink;
  Expanding zstd(sink);
  if (auto st = copyAll(*in, zstd, progress); !st) return st.error();
  return sink.served();
}

}  // namespace release
