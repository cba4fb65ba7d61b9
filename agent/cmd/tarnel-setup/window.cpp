// The install window: the install runs on a worker thread while this thread runs the task
// dialog, whose content line follows the install's progress until the ending page.
#include "agent/cmd/tarnel-setup/window.h"

#include <fmt/format.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>

#include "agent/base/utf8.h"
#include "agent/platform/platform.h"

namespace setup {

namespace {

using platform::DialogButton;

// Window is the one install window: its dialog, and what the dialog's thread and the worker
// share.
struct Window final : platform::DialogEvents {
  platform::TaskDialog dialog{*this};
  std::latch ready{1};               // counted down once the window exists, or never will
  std::once_flag once;               // guards the count-down of `ready`
  bool opened = false;               // written before `ready` counts down
  std::atomic<bool> done{false};     // the install has ended: button clicks may close the window
  ExitCode code = ExitCode::failed;  // the install's, written before `done`

  void created() override {
    opened = true;
    release();
  }
  // The window stays until the install has ended.
  bool buttonPressed(DialogButton) override { return done.load(); }
  void release() {
    std::call_once(once, [this] { ready.count_down(); });
  }
};

// WindowOutput is the run's output in windowed mode: the log first, then the window. A chunk
// the log refuses goes no further.
struct WindowOutput final : base::Writer {
  base::Writer& log;
  LineWriter& lines;
  WindowOutput(base::Writer& l, LineWriter& w) : log(l), lines(w) {}
  base::Status write(std::string_view bytes) override {
    if (auto st = log.write(bytes); !st) return st;
    return lines.write(bytes);
  }
};

void work(Window& w, base::Writer& log, const std::string& logPath, const Program& program) {
  w.ready.wait();
  if (!w.opened) return;  // the window never opened: install nothing
  LineWriter lines([&w](std::string_view stage) { w.dialog.setContent(stage); });
  WindowOutput output(log, lines);
  w.code = program.install(output);
  lines.flush();
  w.done.store(true);
  // A run that a stop signal ended takes its window with it, so the program ends as it does
  // when silent.
  if (platform::stopSignal()) {
    w.dialog.cancel();
    return;
  }
  w.dialog.navigate(dialogPage(ending(w.code, lines.tail, logPath)));
}

// cannotOpen is the message for a window that could not be shown, with the system's code.
std::string cannotOpen(const base::Error& err) {
  const platform::SysError* sys = base::as<platform::SysError>(err);
  return fmt::format(
      "Tarnel Setup could not open its window (error 0x{:08X}), so it installed nothing.",
      sys != nullptr ? sys->code : 0);
}

}  // namespace

base::Status LineWriter::write(std::string_view bytes) {
  // `part` holds no line feed before this chunk, so only the new bytes need searching: a long
  // output without line feeds costs linear time.
  size_t from = part.size();
  part.append(bytes);
  size_t start = 0;
  for (size_t nl; (nl = part.find('\n', from)) != std::string::npos; start = from = nl + 1) {
    line(part.substr(start, nl - start));
  }
  part.erase(0, start);
  return {};
}

void LineWriter::line(std::string l) {
  while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.pop_back();
  if (base::trimSpace(l).empty()) return;
  if (std::string_view shown = step(l); !shown.empty()) show(shown);
  tail.push_back(std::move(l));
  if (tail.size() > detailLines) tail.erase(tail.begin());
}

void LineWriter::flush() {
  if (part.empty()) return;
  line(std::move(part));
  part.clear();
}

platform::DialogPage dialogPage(const Page& p) {
  platform::DialogPage shown{
      .title = "Tarnel Setup",
      .instruction = p.instruction,
      .content = p.content,
      .details = p.details,
      .icon = platform::DialogIcon::program,
      .buttons = platform::DialogButtons::close,
  };
  switch (p.kind) {
    case PageKind::installing:
      shown.buttons = platform::DialogButtons::greyedCancel;
      shown.marquee = true;
      break;
    case PageKind::installed:
      break;
    case PageKind::restart:
      shown.buttons = platform::DialogButtons::restartOrLater;
      break;
    case PageKind::failed:
      shown.icon = platform::DialogIcon::error;
      break;
  }
  return shown;
}

ExitCode installWindow(base::Writer& log, const std::string& logPath, const Program& program) {
  if (auto bound = platform::bindTaskDialog(); !bound) {
    program.tell("Tarnel Setup cannot open its window (" + bound.error().message() +
                 "), so it installed nothing.\n\nThis build of it lacks its manifest; the "
                 "published one has it.");
    return ExitCode::failed;
  }
  Window w;
  std::thread worker(work, std::ref(w), std::ref(log), std::cref(logPath), std::cref(program));
  base::Result<DialogButton> pressed = w.dialog.show(dialogPage(installing));
  // Without a window the worker is still waiting; release it to end without installing.
  w.release();
  worker.join();
  if (!pressed) {
    program.tell(cannotOpen(pressed.error()));
    return ExitCode::failed;
  }
  if (w.code == ExitCode::restartRequired && *pressed == DialogButton::restartNow) {
    program.restart();
  }
  return w.code;
}

}  // namespace setup
