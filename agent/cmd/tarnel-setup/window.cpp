// The install window: the install runs on a worker thread while this thread runs the task
// dialog, whose content line follows the install's progress until the ending page.
#include "agent/cmd/tarnel-setup/window.h"

#include <fmt/format.h>

#include <thread>

#include "agent/base/utf8.h"
#include "agent/cmd/tarnel-setup/layout.h"
#include "agent/cmd/tarnel-setup/pages.h"
#include "agent/cmd/tarnel-setup/setup.h"
#include "agent/platform/platform.h"
#include "agent/platform/taskdialog.h"

namespace setup {

namespace {

using platform::sFalse;
using platform::sOk;

// theDialog is the one dialog the callback serves; set before the window opens.
dialog* theDialog = nullptr;

intptr_t callback(uintptr_t hwnd, uint32_t notification, uintptr_t, intptr_t, intptr_t) {
  dialog& d = *theDialog;
  switch (notification) {
    case platform::tdnCreated:
      d.hwnd = hwnd;
      platform::sendMessage(hwnd, platform::tdmSetProgressBarMarquee, 1, 30);
      platform::sendMessage(hwnd, platform::tdmEnableButton, platform::idCancel, 0);
      std::call_once(d.once, [&d] { d.created.count_down(); });
      return sOk;
    case platform::tdnButtonClicked:
      // The window stays until the install has ended.
      return d.done.load() ? sOk : sFalse;
    default:
      return sOk;
  }
}

// WindowOutput is the run's output in windowed mode: the log first, then the window. A chunk
// the log refuses goes no further.
struct WindowOutput final : base::Writer {
  base::Writer& log;
  lineWriter& lines;
  WindowOutput(base::Writer& l, lineWriter& w) : log(l), lines(w) {}
  base::Status write(std::string_view bytes) override {
    if (auto st = log.write(bytes); !st) return st;
    return lines.write(bytes);
  }
};

// ResultCell is shared by the dialog's thread, the worker and the dialog itself.
struct ResultCell {
  int64_t code = 1;
  int32_t pressed = 0;
};

void work(dialog& d, ResultCell& result, base::Writer& log, const std::string& logPath,
          const Program& program) {
  d.created.wait();
  if (d.hwnd == 0) return;  // the window never opened: install nothing
  lineWriter lines(d);
  WindowOutput output(log, lines);
  result.code = program.install(output);
  lines.flush();
  d.done.store(true);
  // A run that a stop signal ended takes its window with it, so the program ends as it does
  // when silent.
  if (platform::stopSignal()) {
    platform::sendMessage(d.hwnd, platform::tdmEnableButton, platform::idCancel, 1);
    platform::sendMessage(d.hwnd, platform::tdmClickButton, platform::idCancel, 0);
    return;
  }
  d.navigate(ending(result.code, lines.tail, logPath));
}

}  // namespace

void dialog::step(std::string_view line) {
  std::string_view s = setup::step(line);
  if (s.empty()) return;
  std::u16string text = platform::internal::windowsText(s);
  platform::sendMessage(hwnd, platform::tdmSetElementText, platform::tdeContent,
                        reinterpret_cast<intptr_t>(text.c_str()));
}

void dialog::navigate(const page& p) {
  std::span<const uint8_t> cfg = layout(p);
  platform::sendMessage(hwnd, platform::tdmNavigatePage, 0, reinterpret_cast<intptr_t>(cfg.data()));
}

base::Status lineWriter::write(std::string_view bytes) {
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

void lineWriter::line(std::string l) {
  while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.pop_back();
  if (base::trimSpace(l).empty()) return;
  d.step(l);
  tail.push_back(std::move(l));
  if (tail.size() > detailLines) tail.erase(tail.begin());
}

void lineWriter::flush() {
  if (part.empty()) return;
  line(std::move(part));
  part.clear();
}

uint32_t installWindow(base::Writer& log, const std::string& logPath, const Program& program) {
  if (auto bound = platform::bindTaskDialog(); !bound) {
    program.tell("Tarnel Setup cannot open its window (" + bound.error().message() +
                 "), so it installed nothing.\n\nThis build of it lacks its manifest; the "
                 "published one has it.");
    return 1;
  }
  dialog d;
  d.configs.inst = platform::ownModule();
  d.configs.callback = reinterpret_cast<uintptr_t>(&callback);
  theDialog = &d;
  ResultCell result;
  std::thread worker(work, std::ref(d), std::ref(result), std::ref(log), std::cref(logPath),
                     std::cref(program));
  std::span<const uint8_t> first = d.layout(installing);
  result.pressed = 0;
  int32_t hr = platform::taskDialogIndirect(first.data(), &result.pressed);
  // Without a window the worker is still waiting; release it to end without installing.
  std::call_once(d.once, [&d] { d.created.count_down(); });
  worker.join();
  theDialog = nullptr;
  if (hr != 0) {
    program.tell(fmt::format(
        "Tarnel Setup could not open its window (error 0x{:08X}), so it installed nothing.",
        static_cast<uint32_t>(hr)));
    return 1;
  }
  if (result.code == exitRestartRequired && result.pressed == platform::internal::idRestart)
    program.restart();
  return static_cast<uint32_t>(result.code);
}

}  // namespace setup
