// An X display for Windows programs with windows under Wine, and what a test does there as a
// user would: read a window's controls (through windowprobe.exe, since the controls of a
// window are not X windows), click them and press keys (xdotool), and keep screenshots.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/background.h"
#include "wine/wine.h"

namespace wine {

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// Control is one control of a window, as windowprobe.exe tells it.
struct Control {
  std::string kind;  // the window class: "Button", "Static", "msctls_progress32", ...
  bool visible = false;
  bool enabled = false;
  uint32_t style = 0;
  Rect rect;  // in screen coordinates
  std::string text;
};

// Shown is what a top-level window shows.
struct Shown {
  Rect rect;
  std::vector<Control> controls;

  // visible is the visible control whose text is `text`, or nullptr.
  const Control* visible(const std::string& text) const;
  // ofKind is the first visible control of the window class `kind`, or nullptr.
  const Control* ofKind(const std::string& kind) const;
  // texts are the texts of the visible controls that have one, in order.
  std::vector<std::string> texts() const;
};

class Desktop {
 public:
  // Desktop uses the display that TARNEL_TEST_DISPLAY names (scripts/test.sh starts one Xvfb
  // for the run), else an Xvfb of its own.
  Desktop();

  // env is what a run needs to show its windows on this display.
  std::vector<std::string> env() const { return {"DISPLAY=" + display_}; }

  // window is what the visible top-level window titled `title` shows, if there is one.
  std::optional<Shown> window(const std::string& title) const;
  // modules are the paths of the modules that the process of the window titled `title` has
  // loaded, as Windows writes them.
  std::vector<std::string> modules(const std::string& title) const;
  // waitFor waits until the window titled `title` shows a visible control with `text`, in
  // its place.
  std::optional<Shown> waitFor(const std::string& title, const std::string& text) const;

  // click clicks the middle of a control with the first mouse button.
  void click(const Control& c) const;
  // clickAt clicks at a point of the screen.
  void clickAt(int x, int y) const;
  // keys presses `names` (X key names, "alt+F4" for a chord) one after another, for the window
  // that has the keyboard: the one last clicked.
  void keys(const std::vector<std::string>& names) const;
  // screenshot saves the whole screen as a PNG file and returns its path.
  std::string screenshot(const std::string& path) const;
  // colour is the mean colour of a part of a screenshot, as 0 to 255 for red, green and blue.
  std::vector<int> colour(const std::string& png, const Rect& r) const;

 private:
  int xdotool(const std::string& args) const;

  std::optional<testsupport::Background> xvfb_;
  std::string display_;
};

}  // namespace wine
