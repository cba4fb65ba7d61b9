// The task dialog on Windows: TaskDialogIndirect of the Common Controls that the program's
// manifest asks for, shown with the configuration images that DialogConfigs writes, and
// SendMessageW with the task dialog's messages for the operations.
#include "agent/platform/taskdialog.h"

#include <windows.h>

#include <commctrl.h>

#include <atomic>
#include <cstddef>

#include "agent/platform/internal/errors.h"
#include "agent/platform/internal/taskdialog_config.h"
#include "agent/platform/internal/windows/procedure.h"
#include "agent/platform/platform.h"

namespace platform {

using internal::sysError;
using internal::systemProcedure;

namespace {

namespace td = internal::tdConfig;

// The portable offsets are the SDK's own.
static_assert(sizeof(TASKDIALOGCONFIG) == td::size);
static_assert(offsetof(TASKDIALOGCONFIG, hInstance) == td::hInstance);
static_assert(offsetof(TASKDIALOGCONFIG, dwFlags) == td::dwFlags);
static_assert(offsetof(TASKDIALOGCONFIG, dwCommonButtons) == td::dwCommonButtons);
static_assert(offsetof(TASKDIALOGCONFIG, pszWindowTitle) == td::pszWindowTitle);
static_assert(offsetof(TASKDIALOGCONFIG, pszMainIcon) == td::pszMainIcon);
static_assert(offsetof(TASKDIALOGCONFIG, pszMainInstruction) == td::pszMainInstruction);
static_assert(offsetof(TASKDIALOGCONFIG, pszContent) == td::pszContent);
static_assert(offsetof(TASKDIALOGCONFIG, cButtons) == td::cButtons);
static_assert(offsetof(TASKDIALOGCONFIG, pButtons) == td::pButtons);
static_assert(offsetof(TASKDIALOGCONFIG, nDefaultButton) == td::nDefaultButton);
static_assert(offsetof(TASKDIALOGCONFIG, pszExpandedInformation) == td::pszExpandedInformation);
static_assert(offsetof(TASKDIALOGCONFIG, pszExpandedControlText) == td::pszExpandedControlText);
static_assert(offsetof(TASKDIALOGCONFIG, pszCollapsedControlText) == td::pszCollapsedControlText);
static_assert(offsetof(TASKDIALOGCONFIG, pfCallback) == td::pfCallback);
static_assert(offsetof(TASKDIALOGCONFIG, cxWidth) == td::cxWidth);
static_assert(sizeof(TASKDIALOG_BUTTON) == internal::tdButton::size);
static_assert(offsetof(TASKDIALOG_BUTTON, pszButtonText) == internal::tdButton::pszButtonText);

using TaskDialogIndirectProc = HRESULT(WINAPI*)(const void*, int*, int*, BOOL*);

struct Binding {
  TaskDialogIndirectProc proc = nullptr;
  base::Status status;
};

// bind finds TaskDialogIndirect in comctl32.dll, which the manifest's activation context makes
// version 6; version 5, which a program without the manifest gets, has none.
Binding bind() {
  auto found = systemProcedure("comctl32.dll", "TaskDialogIndirect");
  if (!found) return {nullptr, found.error()};
  return {reinterpret_cast<TaskDialogIndirectProc>(*found), {}};
}

const Binding& binding() {
  static const Binding b = bind();
  return b;
}

// buttonOf is the button that Windows reports by `id`. A window closed without one of the
// page's buttons reads as cancelled, as Windows reports a dismissal.
DialogButton buttonOf(int id) {
  switch (id) {
    case IDCLOSE:
      return DialogButton::close;
    case internal::idRestart:
      return DialogButton::restartNow;
    case internal::idLater:
      return DialogButton::later;
    default:
      return DialogButton::cancel;
  }
}

}  // namespace

struct TaskDialog::State {
  explicit State(DialogEvents& e) : events(e) {}

  // layout lays out `page` and makes it the page whose live parts the callback starts.
  const uint8_t* layout(const DialogPage& page) {
    marquee = page.marquee;
    greyedCancel = page.buttons == DialogButtons::greyedCancel;
    return configs.layout(page).data();
  }

  // startPage starts what a page's configuration cannot say: the marquee's movement and the
  // greyed Cancel.
  void startPage(HWND hwnd) const {
    if (marquee) SendMessageW(hwnd, TDM_SET_PROGRESS_BAR_MARQUEE, TRUE, marqueeStepMs);
    if (greyedCancel) SendMessageW(hwnd, TDM_ENABLE_BUTTON, IDCANCEL, FALSE);
  }

  // send sends a message to the window while it exists.
  void send(UINT msg, WPARAM wParam, LPARAM lParam) const {
    if (HWND hwnd = window.load(); hwnd != nullptr) SendMessageW(hwnd, msg, wParam, lParam);
  }

  DialogEvents& events;
  internal::DialogConfigs configs;
  // The page last laid out: written before Windows shows it, read by the callback as it does.
  bool marquee = false;
  bool greyedCancel = false;
  std::atomic<HWND> window{nullptr};  // the dialog's window while it exists
};

namespace {

// theDialog is the one dialog shown, which the callback serves; its configurations carry no
// callback data.
TaskDialog::State* theDialog = nullptr;

HRESULT CALLBACK callback(HWND hwnd, UINT notification, WPARAM wParam, LPARAM, LONG_PTR) {
  TaskDialog::State& d = *theDialog;
  switch (notification) {
    case TDN_CREATED:
      d.window.store(hwnd);
      d.startPage(hwnd);
      d.events.created();
      return S_OK;
    case TDN_NAVIGATED:
      d.startPage(hwnd);
      return S_OK;
    case TDN_BUTTON_CLICKED:
      return d.events.buttonPressed(buttonOf(static_cast<int>(wParam))) ? S_OK : S_FALSE;
    case TDN_DESTROYED:
      d.window.store(nullptr);
      return S_OK;
    default:
      return S_OK;
  }
}

}  // namespace

base::Status bindTaskDialog() {
  return binding().status;
}

TaskDialog::TaskDialog(DialogEvents& events) : state_(std::make_unique<State>(events)) {}

TaskDialog::~TaskDialog() = default;

base::Result<DialogButton> TaskDialog::show(const DialogPage& first) {
  const Binding& b = binding();
  if (b.proc == nullptr) return b.status.error();
  state_->configs.inst = ownModule();
  state_->configs.callback = reinterpret_cast<uintptr_t>(&callback);
  theDialog = state_.get();
  int pressed = 0;
  HRESULT hr = b.proc(state_->layout(first), &pressed, nullptr, nullptr);
  theDialog = nullptr;
  if (hr != S_OK) return sysError("TaskDialogIndirect", {}, static_cast<uint32_t>(hr));
  return buttonOf(pressed);
}

void TaskDialog::setContent(std::string_view text) {
  std::u16string shown = internal::windowsText(text);
  state_->send(TDM_SET_ELEMENT_TEXT, TDE_CONTENT, reinterpret_cast<LPARAM>(shown.c_str()));
}

void TaskDialog::navigate(const DialogPage& page) {
  if (state_->window.load() == nullptr) return;  // no window to show it: nothing to keep
  state_->send(TDM_NAVIGATE_PAGE, 0, reinterpret_cast<LPARAM>(state_->layout(page)));
}

void TaskDialog::cancel() {
  state_->send(TDM_ENABLE_BUTTON, IDCANCEL, TRUE);
  state_->send(TDM_CLICK_BUTTON, IDCANCEL, 0);
}

}  // namespace platform
