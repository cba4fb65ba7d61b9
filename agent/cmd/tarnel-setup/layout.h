// The task dialog record, and the pages as the platform lays them out for Windows, with every
// buffer handed to Windows kept alive by the dialog.
#pragma once

#include <atomic>
#include <cstdint>
#include <latch>
#include <mutex>
#include <span>
#include <string_view>

#include "agent/cmd/tarnel-setup/pages.h"
#include "agent/platform/internal/taskdialog_config.h"
#include "agent/platform/taskdialog.h"

namespace setup {

// dialog is the one task dialog of the process.
struct dialog {
  uintptr_t hwnd = 0;             // written by the dialog's thread before `created` is signalled
  std::latch created{1};          // counted down once the window exists
  std::once_flag once;            // guards the count-down of `created`
  std::atomic<bool> done{false};  // the install has ended: button clicks may close the window
  // configs lays out the pages and keeps every buffer whose address went into one; the window
  // code sets its module and callback before the first layout.
  platform::internal::DialogConfigs configs;

  // layout writes page `p` as a configuration image and returns it; the image and every
  // buffer it points at join the dialog's keep list.
  std::span<const uint8_t> layout(const page& p);
  // step shows the stage text of one output line, when it has one.
  void step(std::string_view line);
  // navigate switches the window to page `p`.
  void navigate(const page& p);
};

// dialogPage is page `p` as the task dialog shows it, under the window's title.
platform::DialogPage dialogPage(const page& p);

}  // namespace setup
