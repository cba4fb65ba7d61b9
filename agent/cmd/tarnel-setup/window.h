// The install window: the windowed install in a task dialog.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/io.h"
#include "agent/cmd/tarnel-setup/exit_code.h"
#include "agent/cmd/tarnel-setup/pages.h"
#include "agent/platform/taskdialog.h"

namespace setup {

// LineWriter splits the install's output into lines: each non-blank one shows its stage, and
// the last detailLines of them are kept for the failure page. Writes come one at a time (the
// worker, or the process runner's copier while the worker waits).
struct LineWriter final : base::Writer {
  explicit LineWriter(std::function<void(std::string_view)> stageShown)
      : show(std::move(stageShown)) {}

  base::Status write(std::string_view bytes) override;
  // line handles one line without its line feed.
  void line(std::string l);
  // flush handles the unfinished last line.
  void flush();

  std::function<void(std::string_view)> show;  // takes the stage text of each line that has one
  std::string part;                            // everything after the last line feed so far
  std::vector<std::string> tail;               // the kept lines, oldest first
};

// dialogPage is page `p` as the task dialog shows it, under the window's title.
platform::DialogPage dialogPage(const Page& p);

// Program is what the window needs of the program around it.
struct Program {
  std::function<ExitCode(base::Writer&)> install;  // one install run writing to the given output
  std::function<void(const std::string&)> tell;    // an error message box
  std::function<void()> restart;                   // schedules the Windows restart
};

// installWindow runs the whole windowed install on the calling thread, writing the install's
// text to `log`, and returns the exit code once the window has closed.
ExitCode installWindow(base::Writer& log, const std::string& logPath, const Program& program);

}  // namespace setup
