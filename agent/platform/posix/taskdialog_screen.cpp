// Drawing a task dialog page on a terminal with ANSI escapes, and decoding the keys it takes.
#include "agent/platform/internal/taskdialog_terminal.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "agent/base/utf8.h"
#include "agent/platform/internal/taskdialog_config.h"

namespace platform::internal {
namespace {

constexpr std::string_view plain = "\x1b[0m";
constexpr std::string_view bold = "\x1b[1m";
constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view reverse = "\x1b[7m";
constexpr std::string_view heading = "\x1b[1;34m";
constexpr size_t boxWidth = dialogWidth / 4;  // columns inside the box: a dialog unit is 1/4
constexpr size_t minWidth = 16;
constexpr size_t markIndent = 4;  // the icon's mark and a space

// columns counts the characters of UTF-8 text, each taken as one terminal column.
size_t columns(std::string_view s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<uint8_t>(c) & 0xC0) != 0x80; }));
}

// prefix is the first `n` characters of `s`.
std::string prefix(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t taken = 0; i < s.size() && taken < n; taken++) i += base::decodeRune(s.substr(i)).len;
  return std::string(s.substr(0, i));
}

bool isControl(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// visible is `s` as it would show in a window: the UTF-16 text Windows is given, then every
// control character that a terminal would act on replaced by U+FFFD. Line feeds and tabs stay;
// a carriage return before a line feed is dropped, a lone one breaks the line.
std::string visible(std::string_view s) {
  std::u16string text = base::toUtf16(s);
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    } else if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') continue;
      c = '\n';
    } else if (c != '\n' && c != '\t' && isControl(c)) {
      c = 0xFFFD;
    }
    base::appendUtf8(out, c);
  }
  return out;
}

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += unit;
  return out;
}

// Row is one line inside the box: its bytes with their escapes, and its width in columns.
struct Row {
  std::string bytes;
  size_t width = 0;

  void add(std::string_view text, std::string_view style = {}) {
    bytes += style;
    bytes += text;
    if (!style.empty()) bytes += plain;
    width += columns(text);
  }
};

struct Mark {
  std::string_view text;
  std::string_view style;
};

Mark markOf(DialogIcon icon) {
  switch (icon) {
    case DialogIcon::program:
      return {"(*)", "\x1b[1;36m"};
    case DialogIcon::error:
      return {"(X)", "\x1b[1;37;41m"};
  }
  return {"", ""};
}

std::string barCells(size_t width, int step) {
  size_t block = std::max<size_t>(3, width / 5);
  size_t at = static_cast<size_t>(step) % (width + block);  // the block's right end
  std::string out;
  for (size_t c = 0; c < width; c++) {
    bool lit = c < at && c + block >= at;
    out += lit ? "█" : "░";
  }
  return out;
}

// Layout collects the rows of the box: the body between the title and the separator, and the
// controls below it.
struct Layout {
  const DialogPage& page;
  const View& view;
  size_t inner;  // columns between the padding
  Mark mark;
  bool markPending;
  std::vector<Row> body;
  std::vector<Row> bottom;
  int barIndex = -1;
  size_t barOffset = 0;
  size_t barWidth = 0;

  // text adds wrapped text; the first text row of the body carries the icon's mark.
  void text(std::vector<Row>& rows, std::string_view s, std::string_view style) {
    for (const std::string& line : wrap(visible(s), inner - markIndent)) {
      Row r;
      if (markPending) {
        r.add(mark.text, mark.style);
        r.add(" ");
        markPending = false;
      } else {
        r.add(std::string(markIndent, ' '));
      }
      r.add(line, style);
      rows.push_back(std::move(r));
    }
  }

  void blank(std::vector<Row>& rows) { rows.push_back({}); }

  void bar() {
    blank(body);
    barIndex = static_cast<int>(body.size());
    barOffset = markIndent + 1;
    barWidth = inner - markIndent - 2;
    Row r;
    r.add(std::string(markIndent, ' '));
    r.add("[");
    r.add(barCells(barWidth, view.marqueeStep));
    r.add("]");
    body.push_back(std::move(r));
  }

  void makeBody() {
    blank(body);
    if (!page.instruction.empty()) text(body, page.instruction, heading);
    if (!page.content.empty()) {
      if (!page.instruction.empty()) blank(body);
      text(body, page.content, {});
    }
    if (markPending) text(body, " ", {});
    if (view.expanded && !page.details.empty()) {
      blank(body);
      text(body, page.details, {});
    }
    if (page.marquee) bar();
    blank(body);
  }

  // control draws one focusable control: "[ x ]", focused "[>x<]", greyed "( x )".
  Row control(std::string_view label, bool focused, bool greyed) const {
    std::string cut = prefix(label, inner - 4);
    Row r;
    if (greyed) {
      r.add("( " + cut + " )", dim);
    } else if (focused) {
      r.add("[>" + cut + "<]", reverse);
    } else {
      r.add("[ " + cut + " ]");
    }
    return r;
  }

  void makeControls() {
    Row line;
    if (!page.details.empty()) {
      std::string label =
          view.expanded ? "^ " + std::string(hideDetailsText) : "v " + std::string(showDetailsText);
      line = control(label, view.focus == focusDetails, false);
      line.add("  ");
    }
    std::vector<Row> buttons;
    std::span<const Control> controls = controlsOf(page.buttons);
    for (size_t i = 0; i < controls.size(); i++) {
      buttons.push_back(
          control(controls[i].label, view.focus == static_cast<int>(i), controls[i].greyed));
    }
    // Buttons stand at the right, as many to a row as fit.
    Row run;
    for (const Row& b : buttons) {
      if (run.width > 0 && run.width + 1 + b.width > inner) {
        placeRight(line, run);
        run = {};
      }
      if (run.width > 0) run.add(" ");
      run.bytes += b.bytes;
      run.width += b.width;
    }
    placeRight(line, run);
  }

  // placeRight ends `line` with `run` at the right edge, on a row of its own when both do not fit.
  void placeRight(Row& line, const Row& run) {
    if (line.width + run.width > inner && line.width > 0) {
      bottom.push_back(std::move(line));
      line = {};
    }
    line.add(std::string(inner - std::min(inner, line.width + run.width), ' '));
    line.bytes += run.bytes;
    line.width += run.width;
    bottom.push_back(std::move(line));
    line = {};
  }

  // fit drops body rows that the terminal cannot hold, marking the cut with an ellipsis.
  void fit(int rows) {
    size_t fixed = 3 + bottom.size();
    size_t room = rows > static_cast<int>(fixed) ? static_cast<size_t>(rows) - fixed : 0;
    if (body.size() <= room) return;
    body.resize(room);
    if (room > 0) {
      body.back() = {};
      body.back().add("…");
    }
    if (barIndex >= static_cast<int>(room) - 1) barIndex = -1;
  }
};

std::string at(int row, int column) {
  return fmt::format("\x1b[{};{}H", row, column);
}

}  // namespace

std::vector<std::string> wrap(std::string_view text, size_t width) {
  std::vector<std::string> out;
  width = std::max<size_t>(width, 1);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = std::min(text.find('\n', start), text.size());
    std::string line;
    size_t cols = 0;
    size_t lastSpace = std::string::npos;  // byte index in `line`
    size_t colsAtSpace = 0;
    for (size_t i = start; i < end;) {
      size_t len = base::decodeRune(text.substr(i, end - i)).len;
      std::string_view ch = text.substr(i, len);
      i += len;
      if (ch == "\t") {
        ch = " ";
        for (size_t stop = (cols / 8 + 1) * 8 - 1; cols < stop && cols + 1 < width; cols++)
          line += ' ';
      }
      if (cols == width) {
        if (ch == " ") {
          out.push_back(std::move(line));
          line.clear();
          cols = 0;
          lastSpace = std::string::npos;
          continue;
        }
        if (lastSpace != std::string::npos && lastSpace > 0) {
          out.push_back(line.substr(0, lastSpace));
          line.erase(0, lastSpace + 1);
          cols -= colsAtSpace + 1;
        } else {
          out.push_back(std::move(line));
          line.clear();
          cols = 0;
        }
        lastSpace = std::string::npos;
      }
      if (ch == " ") {
        lastSpace = line.size();
        colsAtSpace = cols;
      }
      line += ch;
      cols++;
    }
    out.push_back(std::move(line));
    start = end + 1;
  }
  return out;
}

std::span<const Control> controlsOf(DialogButtons buttons) {
  static constexpr Control greyedCancel[] = {{DialogButton::cancel, "Cancel", true}};
  static constexpr Control close[] = {{DialogButton::close, "Close", false}};
  static constexpr Control restartOrLater[] = {{DialogButton::restartNow, restartNowText, false},
                                               {DialogButton::later, laterText, false}};
  switch (buttons) {
    case DialogButtons::greyedCancel:
      return greyedCancel;
    case DialogButtons::close:
      return close;
    case DialogButtons::restartOrLater:
      return restartOrLater;
  }
  return close;
}

Frame drawFrame(const DialogPage& page, const View& view, int columnCount, int rowCount) {
  size_t cols = static_cast<size_t>(std::max(columnCount, 1));
  size_t inner = std::max(minWidth, std::min(boxWidth, cols > 4 ? cols - 4 : 0));
  Layout l{page, view, inner, markOf(page.icon), true, {}, {}};
  l.makeBody();
  l.makeControls();
  l.fit(rowCount);

  size_t box = inner + 4;
  size_t total = 3 + l.body.size() + l.bottom.size();
  int top = std::max(1, (rowCount - static_cast<int>(total)) / 2 + 1);
  int left = std::max(1, (static_cast<int>(cols) - static_cast<int>(box)) / 2 + 1);

  Frame f;
  f.bytes = std::string(plain) + "\x1b[2J";
  int row = top;
  std::string title = prefix(visible(page.title), box > 6 ? box - 6 : 0);
  f.bytes += at(row++, left) + "┌─ " + std::string(bold) + title + std::string(plain) + " " +
             repeat("─", box - 5 - columns(title)) + "┐";
  auto put = [&](const Row& r) {
    f.bytes += at(row++, left) + "│ " + r.bytes +
               std::string(inner - std::min(inner, r.width), ' ') + " │";
  };
  std::for_each(l.body.begin(), l.body.end(), put);
  f.bytes += at(row++, left) + "├" + repeat("─", box - 2) + "┤";
  std::for_each(l.bottom.begin(), l.bottom.end(), put);
  f.bytes += at(row, left) + "└" + repeat("─", box - 2) + "┘";
  if (l.barIndex >= 0) {
    f.barRow = top + 1 + l.barIndex;
    f.barColumn = left + 2 + static_cast<int>(l.barOffset);
    f.barWidth = static_cast<int>(l.barWidth);
  }
  return f;
}

std::string drawBar(const Frame& frame, int step) {
  if (frame.barRow == 0) return "";
  return at(frame.barRow, frame.barColumn) + barCells(static_cast<size_t>(frame.barWidth), step);
}

namespace {

std::optional<Key> arrow(char c) {
  switch (c) {
    case 'A':  // up
    case 'D':  // left
    case 'Z':  // shift-tab
      return Key::previous;
    case 'B':  // down
    case 'C':  // right
      return Key::next;
    default:
      return std::nullopt;
  }
}

// escape reads the escape sequence at the front of `s`: the bytes it takes (0 while it is
// incomplete) and its key, if it is one the dialog knows.
size_t escape(std::string_view s, bool final, std::optional<Key>& key) {
  if (s.size() == 1 || s[1] == '\x1b') {
    if (s.size() == 1 && !final) return 0;
    key = Key::cancel;
    return 1;
  }
  if (s[1] == 'O') {
    if (s.size() < 3) return final ? s.size() : 0;
    key = arrow(s[2]);
    return 3;
  }
  if (s[1] != '[') return 2;  // Alt and a key
  for (size_t i = 2; i < s.size(); i++) {
    if (s[i] >= 0x40 && s[i] <= 0x7E) {
      if (i == 2) key = arrow(s[i]);
      return i + 1;
    }
  }
  return final ? s.size() : 0;
}

}  // namespace

std::vector<Key> takeKeys(std::string& pending, bool final) {
  std::vector<Key> keys;
  size_t i = 0;
  while (i < pending.size()) {
    std::optional<Key> key;
    size_t used = 1;
    switch (pending[i]) {
      case '\x1b':
        used = escape(std::string_view(pending).substr(i), final, key);
        break;
      case '\t':
        key = Key::next;
        break;
      case '\r':
      case '\n':
      case ' ':
        key = Key::press;
        break;
      case '\x03':  // Ctrl-C stands for Alt-F4: it closes the dialog as Escape does
        key = Key::cancel;
        break;
      default:
        break;
    }
    if (used == 0) break;
    if (key) keys.push_back(*key);
    i += used;
  }
  pending.erase(0, i);
  return keys;
}

}  // namespace platform::internal
