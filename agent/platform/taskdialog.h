// The task dialog: TaskDialogIndirect and SendMessageW, the two user-interface calls of the
// install window. Both take the same bytes that Windows takes: a 160-byte TASKDIALOGCONFIG image
// (64-bit layout, packed, little-endian) whose pointer fields hold real addresses of 12-byte
// TASKDIALOG_BUTTON records and zero-terminated UTF-16 texts.
#pragma once

#include <cstdint>

#include "agent/base/error.h"

namespace platform {

// TaskDialogCallback is the native callback of a configuration's pfCallback field: window handle,
// notification, wParam, lParam and the configuration's lpCallbackData; it returns an HRESULT.
using TaskDialogCallback = intptr_t (*)(uintptr_t hwnd, uint32_t notification, uintptr_t wParam,
                                        intptr_t lParam, intptr_t refData);

// bindTaskDialog binds TaskDialogIndirect (and SendMessageW) on first use; its error's message is
// the lookup failure's text. Later calls answer the same.
base::Status bindTaskDialog();

// taskDialogIndirect shows the dialog that `config` describes and returns, once it has closed, an
// HRESULT: 0 when it ran, a failure code when it could not be shown (then no callback has been
// called). The button that closed it goes to `*pressedButton` when that is not null. The
// callback runs on the calling thread, which runs the dialog until it closes.
int32_t taskDialogIndirect(const uint8_t* config, int32_t* pressedButton);

// sendMessage sends a message to a window and returns its result. From another thread the message
// runs on the window's own thread while the caller waits; on that thread it runs at once. A window
// that does not exist (any more) takes no message and answers 0.
intptr_t sendMessage(uintptr_t hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam);

}  // namespace platform
