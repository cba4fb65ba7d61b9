#include "agent/cmd/tarnel-setup/layout.h"

namespace setup {

platform::DialogPage dialogPage(const page& p) {
  platform::DialogPage shown{
      .title = "Tarnel Setup",
      .instruction = p.instruction,
      .content = p.content,
      .details = p.details,
      .icon = p.failed ? platform::DialogIcon::error : platform::DialogIcon::program,
      .buttons =
          p.restart ? platform::DialogButtons::restartOrLater : platform::DialogButtons::close,
  };
  // A running page has the marquee and the greyed Cancel, whatever else it says.
  if (p.running) {
    shown.buttons = platform::DialogButtons::greyedCancel;
    shown.marquee = true;
  }
  return shown;
}

std::span<const uint8_t> dialog::layout(const page& p) {
  return configs.layout(dialogPage(p));
}

}  // namespace setup
