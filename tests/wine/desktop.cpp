/*
 * Drives an X display through outside commands and reads Wine windows back by parsing what
 * windowprobe.exe prints. A read runs the probe in the shared prefix and turns each control line
 * into a Control; mouse, keys and screenshots go through shell commands aimed at the same display.
 * Rectangles are in screen coordinates, so a control that was read can be clicked or cropped from
 * a screenshot as it is. A Shown is a snapshot: read the window again after it changes.
 */
#include "wine/desktop.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace wine {

namespace {

const std::string probe = TARNEL_WINDOWS_BUILD_DIR "/standins/windowprobe.exe";

// Works in one pass from left to right, so an escaped backslash is used up before the letter after
// it: \\n gives a backslash and an n, not a line feed. A lone backslash at the end stays.
std::string unescaped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return out;
}

Rect readRect(std::istream& in) {
  Rect r;
  in >> r.left >> r.top >> r.right >> r.bottom;
  return r;
}

// readControl reads one control line of windowprobe.exe: five fields and the text, separated
// by tabs.
Control readControl(const std::string& line) {
  std::vector<std::string> fields;
  size_t at = 0;
  // Only the first five tabs separate fields, as the probe leaves tabs in the text unescaped. A
  // line with fewer gives a default Control, which is not visible and so is skipped by the lookups
  // in Shown.
  for (int i = 0; i < 5; ++i) {
    size_t tab = line.find('\t', at);
    if (tab == std::string::npos) return {};
    fields.push_back(line.substr(at, tab - at));
    at = tab + 1;
  }
  Control c;
  c.kind = fields[0];
  c.visible = fields[1] == "1";
  c.enabled = fields[2] == "1";
  c.style = static_cast<uint32_t>(std::stoul(fields[3], nullptr, 16));
  std::istringstream rect(fields[4]);
  c.rect = readRect(rect);
  c.text = unescaped(line.substr(at));
  return c;
}

std::optional<Shown> readShown(const std::string& output) {
  std::istringstream lines(output);
  std::string line;
  if (!std::getline(lines, line) || !line.starts_with("window ")) return std::nullopt;
  std::istringstream rect(line.substr(7));
  Shown s;
  s.rect = readRect(rect);
  while (std::getline(lines, line)) {
    // A carriage return left here would end the control's text and break exact matches. One that
    // belongs to the text arrives escaped, so none is lost.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    s.controls.push_back(readControl(line));
  }
  return s;
}

std::string quoted(const std::string& s) {
  return "'" + s + "'";
}

}  // namespace

// The pointer leads into controls: it is valid only while this Shown lives and its list is
// unchanged.
const Control* Shown::visible(const std::string& text) const {
  for (const Control& c : controls) {
    if (c.visible && c.text == text) return &c;
  }
  return nullptr;
}

const Control* Shown::ofKind(const std::string& kind) const {
  for (const Control& c : controls) {
    if (c.visible && c.kind == kind) return &c;
  }
  return nullptr;
}

std::vector<std::string> Shown::texts() const {
  std::vector<std::string> out;
  for (const Control& c : controls) {
    if (c.visible && !c.text.empty()) out.push_back(c.text);
  }
  return out;
}

Desktop::Desktop() {
  if (const char* given = std::getenv("TARNEL_TEST_DISPLAY"); given != nullptr && *given != 0) {
    display_ = given;
  } else {
    // The server picks a free display itself and says which on its standard output.
    static testsupport::TempDir logs{"tarnel-xvfb-"};
    xvfb_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen",
                                           "0", "1024x768x24"},
                  logs.path("xvfb.log"));
    // Xvfb writes the number once it accepts connections, so programs can start after this line. A
    // failed start fails the test but goes on with ":0".
    std::optional<std::string> number = xvfb_->firstLine();
    EXPECT_TRUE(number.has_value()) << "Xvfb did not start";
    display_ = ":" + number.value_or("0");
  }
}

std::optional<Shown> Desktop::window(const std::string& title) const {
  testsupport::Ran r = Prefix::shared().tool(probe, {title}, env());
  if (r.code != 0) return std::nullopt;
  return readShown(r.output);
}

std::vector<std::string> Desktop::modules(const std::string& title) const {
  testsupport::Ran r = Prefix::shared().tool(probe, {"--modules", title}, env());
  EXPECT_EQ(r.code, 0) << r.output;
  std::vector<std::string> paths;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    paths.push_back(line);
  }
  return paths;
}

std::optional<Shown> Desktop::waitFor(const std::string& title, const std::string& text) const {
  std::optional<Shown> shown;
  bool seen = testsupport::eventually([&] {
    shown = window(title);
    // A page's controls are made one by one and placed once all are there.
    const Control* c = shown ? shown->visible(text) : nullptr;
    // Until it is placed a control has no width, and its middle would be the wrong point to click.
    return c != nullptr && c->rect.right > c->rect.left;
  });
  return seen ? shown : std::nullopt;
}

int Desktop::xdotool(const std::string& args) const {
  return testsupport::shell("DISPLAY=" + display_ + " xdotool " + args);
}

void Desktop::click(const Control& c) const {
  clickAt((c.rect.left + c.rect.right) / 2, (c.rect.top + c.rect.bottom) / 2);
}

void Desktop::clickAt(int x, int y) const {
  // --sync holds the click back until the pointer has moved.
  EXPECT_EQ(xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1"),
            0);
}

void Desktop::keys(const std::vector<std::string>& names) const {
  std::string args = "key --delay 100";
  for (const std::string& name : names) args += " " + name;
  EXPECT_EQ(xdotool(args), 0);
}

std::string Desktop::screenshot(const std::string& path) const {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  EXPECT_EQ(testsupport::shell("xwd -root -silent -display " + display_ + " | convert xwd:- " +
                               quoted(path)),
            0);
  return path;
}

std::vector<int> Desktop::colour(const std::string& png, const Rect& r) const {
  // Left 10, top 20, right 110, bottom 50 gives "100x30+10+20".
  std::string crop = std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top) +
                     "+" + std::to_string(r.left) + "+" + std::to_string(r.top);
  // Scaling to a single pixel averages the crop; the ! makes convert ignore its proportions.
  testsupport::Ran mean = testsupport::shellOutput(
      "convert " + quoted(png) + " -crop " + crop +
      " +repage -scale '1x1!' -format '%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]' info:");
  std::istringstream in(mean.output);
  // Empty output leaves -1, which no real colour has.
  std::vector<int> rgb(3, -1);
  in >> rgb[0] >> rgb[1] >> rgb[2];
  return rgb;
}

}  // namespace wine
