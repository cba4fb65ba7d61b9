// The task dialog: TaskDialogIndirect and SendMessageW, the two user-interface calls of the
// install window. Both take the same bytes that Windows takes: a 160-byte TASKDIALOGCONFIG image
// (64-bit layout, packed, little-endian) whose pointer fields hold real addresses of 12-byte
// TASKDIALOG_BUTTON records and zero-terminated UTF-16 texts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/base/error.h"

namespace platform {

// The byte offset of each TASKDIALOGCONFIG field in the 160-byte image, as commctrl.h declares
// them under #pragma pack(1) for 64-bit Windows.
namespace tdConfig {
inline constexpr size_t size = 160;
inline constexpr size_t cbSize = 0;                     // 32-bit
inline constexpr size_t hwndParent = 4;                 // handle
inline constexpr size_t hInstance = 12;                 // handle
inline constexpr size_t dwFlags = 20;                   // 32-bit
inline constexpr size_t dwCommonButtons = 24;           // 32-bit
inline constexpr size_t pszWindowTitle = 28;            // text or resource
inline constexpr size_t pszMainIcon = 36;               // icon resource (a union)
inline constexpr size_t pszMainInstruction = 44;        // text or resource
inline constexpr size_t pszContent = 52;                // text or resource
inline constexpr size_t cButtons = 60;                  // 32-bit
inline constexpr size_t pButtons = 64;                  // TASKDIALOG_BUTTON array
inline constexpr size_t nDefaultButton = 72;            // 32-bit
inline constexpr size_t cRadioButtons = 76;             // 32-bit
inline constexpr size_t pRadioButtons = 80;             // TASKDIALOG_BUTTON array
inline constexpr size_t nDefaultRadioButton = 88;       // 32-bit
inline constexpr size_t pszVerificationText = 92;       // text or resource
inline constexpr size_t pszExpandedInformation = 100;   // text or resource
inline constexpr size_t pszExpandedControlText = 108;   // text or resource
inline constexpr size_t pszCollapsedControlText = 116;  // text or resource
inline constexpr size_t pszFooterIcon = 124;            // icon resource (a union)
inline constexpr size_t pszFooter = 132;                // text or resource
inline constexpr size_t pfCallback = 140;               // TaskDialogCallback
inline constexpr size_t lpCallbackData = 148;           // passed to the callback
inline constexpr size_t cxWidth = 156;                  // 32-bit, dialog units
}  // namespace tdConfig

// TASKDIALOG_BUTTON: a 32-bit id and a text pointer, 12 bytes packed.
namespace tdButton {
inline constexpr size_t size = 12;
inline constexpr size_t nButtonID = 0;
inline constexpr size_t pszButtonText = 4;
}  // namespace tdButton

// Configuration flags (dwFlags).
inline constexpr uint32_t tdfAllowDialogCancellation = 0x0008;
inline constexpr uint32_t tdfExpandFooterArea = 0x0040;
inline constexpr uint32_t tdfExpandedByDefault = 0x0080;
inline constexpr uint32_t tdfShowMarqueeProgressBar = 0x0400;
inline constexpr uint32_t tdfCallbackTimer = 0x0800;

// Common buttons (dwCommonButtons) and the ids they report.
inline constexpr uint32_t tdcbfOkButton = 0x0001;
inline constexpr uint32_t tdcbfYesButton = 0x0002;
inline constexpr uint32_t tdcbfNoButton = 0x0004;
inline constexpr uint32_t tdcbfCancelButton = 0x0008;
inline constexpr uint32_t tdcbfRetryButton = 0x0010;
inline constexpr uint32_t tdcbfCloseButton = 0x0020;
inline constexpr int32_t idOk = 1;
inline constexpr int32_t idCancel = 2;
inline constexpr int32_t idRetry = 4;
inline constexpr int32_t idYes = 6;
inline constexpr int32_t idNo = 7;
inline constexpr int32_t idClose = 8;

// Icons for pszMainIcon (MAKEINTRESOURCE values).
inline constexpr uint64_t tdWarningIcon = 0xFFFF;
inline constexpr uint64_t tdErrorIcon = 0xFFFE;
inline constexpr uint64_t tdInformationIcon = 0xFFFD;
inline constexpr uint64_t tdShieldIcon = 0xFFFC;

// Notifications to the callback.
inline constexpr uint32_t tdnCreated = 0;
inline constexpr uint32_t tdnNavigated = 1;
inline constexpr uint32_t tdnButtonClicked = 2;
inline constexpr uint32_t tdnTimer = 4;
inline constexpr uint32_t tdnDestroyed = 5;
inline constexpr uint32_t tdnDialogConstructed = 7;
inline constexpr uint32_t tdnExpandoButtonClicked = 10;

// Messages to the dialog.
inline constexpr uint32_t wmUser = 0x0400;
inline constexpr uint32_t tdmNavigatePage = wmUser + 101;
inline constexpr uint32_t tdmClickButton = wmUser + 102;  // wParam: the button's id
inline constexpr uint32_t tdmSetProgressBarMarquee = wmUser + 107;
inline constexpr uint32_t tdmSetElementText = wmUser + 108;
inline constexpr uint32_t tdmEnableButton = wmUser + 111;

// Elements for tdmSetElementText.
inline constexpr uintptr_t tdeContent = 0;
inline constexpr uintptr_t tdeExpandedInformation = 1;
inline constexpr uintptr_t tdeFooter = 2;
inline constexpr uintptr_t tdeMainInstruction = 3;

// What the callback returns: sOk lets a click close the dialog, sFalse keeps it open.
inline constexpr intptr_t sOk = 0;
inline constexpr intptr_t sFalse = 1;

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
