// The task dialog: the install window's platform side. The window logic describes each page
// as a value and answers the dialog's events; TaskDialogIndirect shows it on Windows, a
// terminal dialog here.
#pragma once

#include <memory>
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

// DialogButton is a button that was pressed; a window closed some other way reads as Cancel.
enum class DialogButton { cancel, close, restartNow, later };

// The texts of the page's own controls, the same in both windows; Cancel and Close are the
// system's. The marquee moves a step every marqueeStepMs.
inline constexpr std::string_view restartNowText = "Restart now";
inline constexpr std::string_view laterText = "Later";
inline constexpr std::string_view showDetailsText = "Show details";
inline constexpr std::string_view hideDetailsText = "Hide details";
inline constexpr int marqueeStepMs = 30;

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

// DialogEvents are what a dialog tells its owner, on the dialog's thread.
class DialogEvents {
 public:
  virtual ~DialogEvents() = default;
  // created: the window exists and takes the dialog's operations.
  virtual void created() = 0;
  // buttonPressed: `button` was pressed; true lets the press close the dialog, false keeps
  // it open.
  virtual bool buttonPressed(DialogButton button) = 0;
};

// bindTaskDialog binds TaskDialogIndirect (and SendMessageW) on first use; its error's message is
// the lookup failure's text. Later calls answer the same.
base::Status bindTaskDialog();

// TaskDialog is one dialog. Its operations may come from any thread: on the dialog's thread
// they run at once, from another they run on the dialog's thread while the caller waits. Before
// the window exists and once it has closed they do nothing.
class TaskDialog {
 public:
  explicit TaskDialog(DialogEvents& events);
  ~TaskDialog();
  TaskDialog(const TaskDialog&) = delete;
  TaskDialog& operator=(const TaskDialog&) = delete;

  // show shows `first` on the calling thread, which runs the dialog and hears its events, and
  // returns the button that closed it. A dialog that cannot be shown fails before any event;
  // its error's SysError holds the system's code (an HRESULT).
  base::Result<DialogButton> show(const DialogPage& first);

  // setContent replaces the content text of the page shown.
  void setContent(std::string_view text);
  // navigate shows `page` in place of the page shown.
  void navigate(const DialogPage& page);
  // cancel presses Cancel, greyed or not, as a user would: buttonPressed decides.
  void cancel();

  struct State;  // each system's own

 private:
  std::unique_ptr<State> state_;
};

}  // namespace platform
