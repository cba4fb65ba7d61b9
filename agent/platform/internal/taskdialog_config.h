// The TASKDIALOGCONFIG image that TaskDialogIndirect reads, written from a page: 160 bytes
// (64-bit layout, packed, little-endian) whose pointer fields hold real addresses of 12-byte
// TASKDIALOG_BUTTON records and zero-terminated UTF-16 texts. Portable, so that its bytes are
// checked on every system; only the Windows dialog hands them to Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/platform/taskdialog.h"

namespace platform::internal {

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
inline constexpr size_t pfCallback = 140;               // the callback
inline constexpr size_t lpCallbackData = 148;           // passed to the callback
inline constexpr size_t cxWidth = 156;                  // 32-bit, dialog units
}  // namespace tdConfig

// TASKDIALOG_BUTTON: a 32-bit id and a text pointer, 12 bytes packed.
namespace tdButton {
inline constexpr size_t size = 12;
inline constexpr size_t nButtonID = 0;
inline constexpr size_t pszButtonText = 4;
}  // namespace tdButton

// The values the images hold: the marquee flag, the Cancel and Close common buttons, the
// stock error icon, the program's icon group, the ids of the restart page's own buttons, and
// the window's width in dialog units.
inline constexpr uint32_t tdfShowMarqueeProgressBar = 0x0400;
inline constexpr uint32_t tdcbfCancelButton = 0x0008;
inline constexpr uint32_t tdcbfCloseButton = 0x0020;
inline constexpr uint64_t tdErrorIcon = 0xFFFE;
inline constexpr uint64_t iconID = 1;
inline constexpr int32_t idRestart = 100;
inline constexpr int32_t idLater = 101;
inline constexpr uint32_t dialogWidth = 280;

// DialogConfigs lays out the pages of one dialog.
struct DialogConfigs {
  uintptr_t inst = 0;      // the program's module, whose icon group iconID is the main icon
  uintptr_t callback = 0;  // the address of the dialog's callback
  // keep owns every buffer whose address went into a configuration, and the configurations.
  // It only grows, and an entry's bytes never move, so Windows may read them for as long as
  // the dialog exists.
  std::deque<std::vector<uint8_t>> keep;

  // layout writes `page` as a configuration image and returns it; the image and every buffer
  // it points at join `keep`, in the order they are made: the restart page's two button texts
  // and its button array, then the title, instruction, content and details (each only when
  // not empty), the two details-control texts, and last the image.
  std::span<const uint8_t> layout(const DialogPage& page);
};

// windowsText is the UTF-16 form of `s` for Windows; its c_str() is the zero-terminated text.
// A NUL character, which a zero-terminated text cannot hold, becomes U+FFFD, so the rest of
// the text still shows.
std::u16string windowsText(std::string_view s);

}  // namespace platform::internal
