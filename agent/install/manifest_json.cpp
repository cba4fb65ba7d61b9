#include "agent/install/manifest_json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "agent/base/quote.h"
#include "agent/base/utf8.h"

namespace install {
namespace {

namespace json = boost::json;

// Slot is where the next value goes.
enum class Slot { root, skip, text, size, mode, artifacts, element };

// Frame is an array or object being read.
enum class Frame { manifest, entry, artifacts, skipped };

template <class Record>
struct Field {
  std::string_view key;
  Slot slot;
  std::string Record::*text = nullptr;
};

constexpr Field<Manifest> manifestFields[] = {
    {"chain", Slot::text, &Manifest::chain},
    {"platform", Slot::text, &Manifest::platform},
    {"version", Slot::text, &Manifest::version},
    {"artifacts", Slot::artifacts},
    {"system", Slot::text, &Manifest::system},
    {"min_tarnel", Slot::text, &Manifest::minTarnel},
    {"vm", Slot::text, &Manifest::vm},
    {"inputs", Slot::text, &Manifest::inputs},
    {"min_upgrade_from", Slot::text, &Manifest::minUpgradeFrom},
};

constexpr Field<Entry> entryFields[] = {
    {"name", Slot::text, &Entry::name},
    {"sha256", Slot::text, &Entry::sha256},
    {"size", Slot::size},
    {"mode", Slot::mode},
};

// lookup finds the field for a key: an exact match first, else one under case folding.
template <class Record, size_t N>
const Field<Record>* lookup(const Field<Record> (&fields)[N], std::string_view key) {
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  for (const auto& f : fields) {
    if (base::equalFold(f.key, key)) return &f;
  }
  return nullptr;
}

template <class T>
bool parseInteger(std::string_view literal, T& out) {
  T v{};
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (ec != std::errc{} || end != literal.data() + literal.size()) return false;
  out = v;
  return true;
}

// Handler receives the parser's events and fills a Manifest. On a value it cannot take it
// records what is wrong and stops the parser.
// NOLINTBEGIN(readability-identifier-naming): the names are the ones the parser calls.
class Handler {
 public:
  static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();

  Manifest manifest;
  std::optional<std::string> problem;  // why the handler stopped the parser, when it did

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    switch (slot_) {
      case Slot::root:
        return open(Frame::manifest);
      case Slot::element:
        manifest.artifacts.emplace_back();
        return open(Frame::entry);
      case Slot::skip:
        return open(Frame::skipped);
      case Slot::text:
      case Slot::size:
      case Slot::mode:
      case Slot::artifacts:
        break;
    }
    return refuse(ec, "an object");
  }

  bool on_array_begin(json::error_code& ec) {
    switch (slot_) {
      case Slot::artifacts:
        manifest.artifacts.clear();  // a repeated key's later list replaces the earlier one
        return open(Frame::artifacts);
      case Slot::skip:
        return open(Frame::skipped);
      case Slot::root:
      case Slot::element:
      case Slot::text:
      case Slot::size:
      case Slot::mode:
        break;
    }
    return refuse(ec, "an array");
  }

  bool on_object_end(size_t, json::error_code&) { return close(); }
  bool on_array_end(size_t, json::error_code&) { return close(); }

  bool on_key_part(json::string_view s, size_t, json::error_code&) {
    keyBuf_.append(s.data(), s.size());
    return true;
  }

  bool on_key(json::string_view s, size_t, json::error_code&) {
    keyBuf_.append(s.data(), s.size());
    key_ = base::toValidUtf8(keyBuf_);
    keyBuf_.clear();
    aimAtKey();
    return true;
  }

  bool on_string_part(json::string_view s, size_t, json::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }

  bool on_string(json::string_view s, size_t, json::error_code& ec) {
    buf_.append(s.data(), s.size());
    std::string value = base::toValidUtf8(buf_);
    buf_.clear();
    if (slot_ == Slot::text) {
      *text_ = std::move(value);
    } else if (slot_ != Slot::skip) {
      return refuse(ec, "a string");
    }
    return taken();
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }

  bool on_int64(int64_t, json::string_view s, json::error_code& ec) { return number(s, ec); }
  bool on_uint64(uint64_t, json::string_view s, json::error_code& ec) { return number(s, ec); }
  bool on_double(double, json::string_view s, json::error_code& ec) { return number(s, ec); }

  bool on_bool(bool, json::error_code& ec) {
    if (slot_ != Slot::skip) return refuse(ec, "a boolean");
    return taken();
  }

  bool on_null(json::error_code&) {
    if (slot_ == Slot::artifacts) manifest.artifacts.clear();
    if (slot_ == Slot::element) manifest.artifacts.emplace_back();
    return taken();  // text and number fields stay as they were
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool open(Frame f) {
    frames_.push_back(f);
    slot_ = inside();
    return true;
  }

  bool close() {
    frames_.pop_back();
    return taken();
  }

  // taken readies the slot for the next value once one has been read.
  bool taken() {
    slot_ = inside();
    return true;
  }

  Slot inside() const {
    if (!frames_.empty() && frames_.back() == Frame::artifacts) return Slot::element;
    return Slot::skip;  // an object's next value is aimed by its key
  }

  void aimAtKey() {
    switch (frames_.back()) {
      case Frame::manifest:
        aim(manifest, manifestFields);
        return;
      case Frame::entry:
        aim(manifest.artifacts.back(), entryFields);
        return;
      case Frame::artifacts:
      case Frame::skipped:
        slot_ = Slot::skip;
        return;
    }
  }

  template <class Record, size_t N>
  void aim(Record& r, const Field<Record> (&fields)[N]) {
    const Field<Record>* f = lookup(fields, key_);
    slot_ = f ? f->slot : Slot::skip;
    text_ = f && f->text ? &(r.*(f->text)) : nullptr;
  }

  bool number(json::string_view last, json::error_code& ec) {
    buf_.append(last.data(), last.size());
    std::string literal = std::move(buf_);
    buf_.clear();
    switch (slot_) {
      case Slot::skip:
        return taken();
      case Slot::size:
        if (!parseInteger(literal, manifest.artifacts.back().size)) {
          return fail(ec, fmt::format("{} takes an integer literal from {} to {}",
                                      base::quote(key_), std::numeric_limits<int64_t>::min(),
                                      std::numeric_limits<int64_t>::max()));
        }
        return taken();
      case Slot::mode:
        if (!parseInteger(literal, manifest.artifacts.back().mode)) {
          return fail(ec, fmt::format("{} takes an integer literal from 0 to {}", base::quote(key_),
                                      std::numeric_limits<uint32_t>::max()));
        }
        return taken();
      case Slot::root:
      case Slot::text:
      case Slot::artifacts:
      case Slot::element:
        break;
    }
    return refuse(ec, "a number");
  }

  // refuse stops the parser on a value of the wrong JSON type.
  bool refuse(json::error_code& ec, std::string_view found) {
    return fail(ec, fmt::format("cannot decode {} into {}", found, place()));
  }

  std::string place() const {
    switch (slot_) {
      case Slot::root:
        return "the manifest (an object)";
      case Slot::element:
        return "an artifact (an object)";
      case Slot::artifacts:
        return base::quote(key_) + " (an array)";
      case Slot::text:
        return base::quote(key_) + " (text)";
      case Slot::size:
      case Slot::mode:
        return base::quote(key_) + " (an integer)";
      case Slot::skip:
        break;
    }
    return "a skipped value";  // never refused
  }

  bool fail(json::error_code& ec, std::string what) {
    problem = std::move(what);
    ec = json::error::exception;
    return false;
  }

  std::vector<Frame> frames_;
  Slot slot_ = Slot::root;
  std::string* text_ = nullptr;  // the field that Slot::text fills
  std::string key_;              // the current key, as written
  std::string keyBuf_;
  std::string buf_;  // the string or number being read
};
// NOLINTEND(readability-identifier-naming)

json::parse_options options() {
  json::parse_options opt;
  opt.max_depth = maxManifestDepth;
  opt.allow_invalid_utf8 = true;  // the handler turns bad bytes into U+FFFD
  return opt;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// unitAt reads the UTF-16 unit of a "\uXXXX" escape at `i`, or -1 when there is none.
long unitAt(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  if (!std::all_of(s.begin() + i + 2, s.begin() + i + 6, isHex)) return -1;
  long unit = 0;
  std::from_chars(s.data() + i + 2, s.data() + i + 6, unit, 16);
  return unit;
}

bool isHigh(long u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool isLow(long u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// escapeEnd rewrites an unpaired surrogate escape at `i` (a backslash in a string) to \uFFFD,
// which the parser then decodes to U+FFFD, and returns the offset after the escape.
size_t escapeEnd(std::string& s, size_t i) {
  long unit = unitAt(s, i);
  if (unit < 0) return i + 2;
  if (isHigh(unit) && isLow(unitAt(s, i + 6))) return i + 12;
  if (isHigh(unit) || isLow(unit)) s.replace(i + 2, 4, "FFFD");
  return i + 6;
}

// zeroExponent turns the digits of an exponent starting at `i` into zeros. The parser refuses
// exponents beyond 2^31, and no exponent's value matters: a skipped value is dropped and a number
// with an exponent is an error for every number field.
void zeroExponent(std::string& s, size_t i) {
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) s[i] = '0';
}

// prepared copies the text with the same-length rewrites above, so byte offsets stay right.
std::string prepared(std::string_view text) {
  std::string s(text);
  bool inString = false;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (inString && c == '\\') {
      i = escapeEnd(s, i);
      continue;
    }
    if (c == '"') {
      inString = !inString;
    } else if (!inString && (c == 'e' || c == 'E') && i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') {
      zeroExponent(s, i + 1);
    }
    ++i;
  }
  return s;
}

// parse decodes the whole text: one JSON value with nothing but whitespace around it. Its error
// says what is wrong, but not where.
base::Result<Manifest> parse(std::string_view text) {
  json::basic_parser<Handler> p(options());
  json::error_code ec;
  size_t used = p.write_some(false, text.data(), text.size(), ec);
  Handler& h = p.handler();
  if (h.problem) return base::errorf("{}", *h.problem);
  if (ec) return base::errorf("{}", ec.message());
  if (used != text.size()) return base::errorf("text after the value");
  return std::move(h.manifest);
}

// failsWithin reports whether the parser, given only the first `n` bytes with more to come,
// already fails.
bool failsWithin(std::string_view text, size_t n) {
  json::basic_parser<Handler> p(options());
  json::error_code ec;
  size_t used = p.write_some(true, text.data(), n, ec);
  return ec || used != n;
}

// failureOffset finds the byte at which parsing fails: the parser reads bytes in order, so the
// shortest failing prefix ends with that byte. A text that fails only at its end (cut short)
// fails at its length.
size_t failureOffset(std::string_view text) {
  size_t lo = 1, hi = text.size() + 1;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (failsWithin(text, mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo - 1;
}

}  // namespace

base::Result<Manifest> decodeManifest(std::string_view bytes) {
  std::string text = prepared(bytes);
  auto m = parse(text);
  if (m) return m;
  return base::errorf("json: {} at byte offset {}", m.error(), failureOffset(text));
}

}  // namespace install
