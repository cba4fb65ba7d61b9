// The terminal task dialog on given streams, so that a test can run it on a pseudo-terminal or
// on pipes. taskDialogIndirect opens the process's terminal and calls it.
#pragma once

#include <cstdint>

namespace platform::taskdialog {

// HRESULTs of a dialog that could not be shown.
inline constexpr int32_t eHandle = static_cast<int32_t>(0x80070006);  // no terminal to draw on
inline constexpr int32_t eNotSupported = static_cast<int32_t>(0x80070032);  // TERM unset or dumb
inline constexpr int32_t eInvalidArg = static_cast<int32_t>(0x80070057);    // a malformed image

// Terminal is where a dialog draws and reads keys. Raw mode and the alternate screen are set
// only when `in` is a terminal; the size comes from `out`, else 80 by 24.
struct Terminal {
  int in;
  int out;
};

// run is taskDialogIndirect on `terminal`, which stays open.
int32_t run(Terminal terminal, const uint8_t* config, int32_t* pressedButton);

}  // namespace platform::taskdialog
