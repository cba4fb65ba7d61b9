#include "agent/selfupdate/pem.h"

#include <cstdint>

namespace selfupdate {
namespace {

constexpr std::string_view beginPrefix = "-----BEGIN ";
constexpr std::string_view endPrefix = "-----END ";
constexpr std::string_view dashes = "-----";

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

// takeLine removes the first line from `text` and returns it without its line end and
// trailing blanks.
std::string_view takeLine(std::string_view& text) {
  size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
  return line;
}

std::optional<std::string_view> beginLabel(std::string_view line) {
  if (!line.starts_with(beginPrefix) || !line.ends_with(dashes)) return std::nullopt;
  if (line.size() < beginPrefix.size() + dashes.size()) return std::nullopt;
  return line.substr(beginPrefix.size(), line.size() - beginPrefix.size() - dashes.size());
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// decodeBase64 decodes padded standard base64; spaces and tabs between characters are allowed.
std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  int padding = 0;
  size_t count = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t') continue;
    ++count;
    if (c == '=') {
      ++padding;
      continue;
    }
    int v = base64Value(c);
    if (v < 0 || padding > 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // A final quantum of two or three characters is padded to four; one alone is never valid.
  bool padded =
      padding == 0 ? bits == 0 : (padding == 1 && bits == 2) || (padding == 2 && bits == 4);
  if (count % 4 != 0 || !padded) return std::nullopt;
  return out;
}

// skipHeaders moves `rest` past the header lines at the start of a body and past one blank
// line that ends them.
void skipHeaders(std::string_view& rest) {
  while (!rest.empty()) {
    std::string_view after = rest;
    std::string_view line = takeLine(after);
    if (!line.empty() && line.find(':') == std::string_view::npos) return;
    rest = after;
    if (line.empty()) return;
  }
}

// decodeBlock decodes the body between a begin line labelled `label` and an end line.
std::optional<PemBlock> decodeBlock(std::string_view label, std::string_view lines,
                                    std::string_view endLine) {
  if (endLine.substr(endPrefix.size()) != std::string(label) + std::string(dashes)) {
    return std::nullopt;
  }
  std::string body;
  while (!lines.empty()) body += takeLine(lines);
  auto bytes = decodeBase64(body);
  if (!bytes) return std::nullopt;
  return PemBlock{std::string(label), std::move(*bytes)};
}

}  // namespace

std::optional<PemBlock> nextPemBlock(std::string_view& text) {
  // Each begin line's block would end at the first end line after it, and a body holding
  // another begin line is not base64: only the last begin line before an end line can open a
  // block. One pass that remembers the latest begin line finds the same blocks in linear time.
  bool open = false;
  std::string_view label;
  const char* bodyStart = nullptr;
  while (!text.empty()) {
    const char* lineStart = text.data();
    std::string_view line = takeLine(text);
    if (auto begin = beginLabel(line)) {
      open = true;
      label = *begin;
      skipHeaders(text);
      bodyStart = text.data();
      continue;
    }
    if (!open || !line.starts_with(endPrefix)) continue;
    auto block = decodeBlock(label, {bodyStart, static_cast<size_t>(lineStart - bodyStart)}, line);
    if (block) return block;
    open = false;  // a malformed block is skipped
  }
  return std::nullopt;
}

}  // namespace selfupdate
