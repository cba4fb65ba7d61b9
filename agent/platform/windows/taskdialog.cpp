// The task dialog on Windows: TaskDialogIndirect of the Common Controls that the program's
// manifest asks for, and SendMessageW. Both take the bytes as the program laid them out, which
// are the TASKDIALOGCONFIG and TASKDIALOG_BUTTON records of commctrl.h.
#include "agent/platform/taskdialog.h"

#include <windows.h>

#include "agent/platform/windows/procedure.h"

namespace platform {

namespace {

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

}  // namespace

base::Status bindTaskDialog() {
  return binding().status;
}

int32_t taskDialogIndirect(const uint8_t* config, int32_t* pressedButton) {
  const Binding& b = binding();
  if (b.proc == nullptr) return static_cast<int32_t>(E_FAIL);
  int pressed = 0;
  HRESULT hr = b.proc(config, &pressed, nullptr, nullptr);
  if (pressedButton != nullptr) *pressedButton = pressed;
  return static_cast<int32_t>(hr);
}

intptr_t sendMessage(uintptr_t hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  return SendMessageW(reinterpret_cast<HWND>(hwnd), msg, wParam, lParam);
}

}  // namespace platform
