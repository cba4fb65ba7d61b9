// Reading a TASKDIALOGCONFIG image the way Windows reads it: field by field from the bytes,
// following the pointers it holds to UTF-16 texts and TASKDIALOG_BUTTON records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/platform/taskdialog.h"

namespace platform::taskdialog {

enum class Icon { none, program, error, warning, information, shield };

struct Button {
  int32_t id;
  std::string label;  // accelerator marks removed
};

// Page is one configuration as read at one moment. Texts are UTF-8 with control characters
// other than line feeds and tabs replaced, so that no text can drive the terminal.
struct Page {
  uint32_t flags = 0;
  std::string title;
  Icon icon = Icon::none;
  std::string instruction;
  std::string content;
  std::string expanded;  // expanded information; empty: no details control
  std::string expandedControl;
  std::string collapsedControl;
  std::string footer;
  std::vector<Button> buttons;  // in the order shown: custom buttons, then common ones
  size_t defaultIndex = 0;      // the default button, an index into buttons
  TaskDialogCallback callback = nullptr;
  intptr_t refData = 0;
  uint32_t width = 0;  // cxWidth, dialog units
};

// readPage reads the image at `config`; nothing when Windows would refuse it (a wrong cbSize,
// custom buttons without an array).
std::optional<Page> readPage(const uint8_t* config);

// readText reads the zero-terminated UTF-16 text at `address` for display; 0 and integer
// resource identifiers (below 0x10000) give an empty text, as no string table is loaded here.
std::string readText(uintptr_t address);

}  // namespace platform::taskdialog
