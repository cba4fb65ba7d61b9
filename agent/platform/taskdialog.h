// The task dialog: TaskDialogIndirect and SendMessageW, the two user-interface calls of the
// install window. Both take the same bytes that Windows takes: a TASKDIALOGCONFIG image that
// DialogConfigs (internal/taskdialog_config.h) lays out from a page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/base/error.h"

namespace platform {

// DialogIcon is a page's main icon.
enum class DialogIcon {
  program,  // the program's own icon
  error,    // the system's error icon
};

// DialogButtons are the buttons of a page.
enum class DialogButtons {
  greyedCancel,    // Cancel, greyed: nothing closes the window while it works
  close,           // Close
  restartOrLater,  // "Restart now", the default button, and "Later"
};

// The texts of the page's own controls; Cancel and Close are the system's.
inline constexpr std::string_view restartNowText = "Restart now";
inline constexpr std::string_view laterText = "Later";
inline constexpr std::string_view showDetailsText = "Show details";
inline constexpr std::string_view hideDetailsText = "Hide details";

// DialogPage is one page of the dialog. Texts are UTF-8; an empty text is not shown.
struct DialogPage {
  std::string title{};
  std::string instruction{};  // the large line at the top
  std::string content{};      // the text under it
  std::string details{};      // under "Show details"; empty: no details control
  DialogIcon icon = DialogIcon::program;
  DialogButtons buttons = DialogButtons::close;
  bool marquee = false;  // a progress bar that moves without telling how far
};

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
