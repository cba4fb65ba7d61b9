// The task dialog record and the layout of a page into the TASKDIALOGCONFIG byte image that
// Windows reads, with every buffer handed to Windows kept alive by the dialog.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <latch>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cmd/tarnel-setup/pages.h"
#include "agent/platform/taskdialog.h"

namespace setup {

// iconID is the program's icon group; the restart page's own buttons report idRestart and
// idLater.
inline constexpr uint64_t iconID = 1;
inline constexpr int32_t idRestart = 100;
inline constexpr int32_t idLater = 101;
inline constexpr uint32_t dialogWidth = 280;

// dialog is the one task dialog of the process.
struct dialog {
  uintptr_t hwnd = 0;             // written by the dialog's thread before `created` is signalled
  std::latch created{1};          // counted down once the window exists
  std::once_flag once;            // guards the count-down of `created`
  std::atomic<bool> done{false};  // the install has ended: button clicks may close the window
  uintptr_t inst = 0;             // the program's module handle
  // keep owns every buffer whose address went into a configuration. It only grows, and an
  // entry's bytes never move, so Windows may read them for as long as the dialog exists.
  std::deque<std::vector<uint8_t>> keep;
  // callback is written into every configuration; the window code sets it before the first
  // layout.
  platform::TaskDialogCallback callback = nullptr;

  // layout writes page `p` as a configuration image and returns it; the image and every
  // buffer it points at join `keep`.
  std::span<const uint8_t> layout(const page& p);
  // step shows the stage text of one output line, when it has one.
  void step(std::string_view line);
  // navigate switches the window to page `p`.
  void navigate(const page& p);
};

// windowsText is the UTF-16 form of `s` for Windows; its c_str() is the zero-terminated text.
// A NUL character, which a zero-terminated text cannot hold, becomes U+FFFD, so the rest of
// the text still shows.
std::u16string windowsText(std::string_view s);

}  // namespace setup
