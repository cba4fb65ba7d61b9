/*
 * Searches files for PEM private keys and words the refusals. A file is streamed once through
 * PrivateKeyScan, which looks for begin markers in each piece and, at a promising one, reads a
 * window from the file itself so that the PEM reader can judge the whole block. checkNotSecret
 * tests the cheap file name before it reads any content.
 */
#include "tools/tarnel-release/secrets.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "agent/base/quote.h"
#include "agent/selfupdate/pem.h"
#include "tools/tarnel-release/shared.h"

namespace release {

namespace {

constexpr std::string_view beginMarker = "-----BEGIN ";
// blockWindow bounds the text read after a begin line: a PEM RSA key of 16384 bits is about
// 13 KB.
constexpr size_t blockWindow = 64 * 1024;

// longestBeginLine is longer than any begin line a PEM writer makes.
constexpr size_t longestBeginLine = 256;

bool isPrivateLabel(std::string_view label) {
  return label.ends_with("PRIVATE KEY");
}

// mayOpenPrivateBlock reports whether the begin line that `text` starts with could open a
// private key block: it names such a label, or it runs past the end of `text`.
bool mayOpenPrivateBlock(std::string_view text) {
  size_t nl = text.find('\n');
  // The line is cut off by the end of the piece, so its label is unknown: a short one is worth a
  // look at the file, while one of 256 bytes or more is no PEM begin line.
  if (nl == std::string_view::npos) return text.size() < longestBeginLine;
  std::string_view line = text.substr(0, nl);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return line.ends_with("PRIVATE KEY-----");
}

}  // namespace

std::optional<std::string> privateKeyLabel(std::string_view text) {
  while (auto block = selfupdate::nextPemBlock(text)) {
    // A block that decodes to no bytes holds no key, so the search goes on to the next one.
    if (isPrivateLabel(block->label) && !block->bytes.empty()) return block->label;
  }
  return std::nullopt;
}

base::Status PrivateKeyScan::write(std::string_view bytes) {
  if (found_) return {};
  std::string joined = tail_ + std::string(bytes);
  // The joined text starts before this piece by the length of the tail. If the first 100 bytes end
  // in "-----BEG", the tail covers bytes 90 to 99, and the marker completed by the next piece is
  // found at index 2, offset 92.
  uint64_t joinedAt = offset_ - tail_.size();
  for (size_t at = joined.find(beginMarker); at != std::string::npos && !found_;
       at = joined.find(beginMarker, at + 1)) {
    if (!mayOpenPrivateBlock(std::string_view(joined).substr(at))) continue;
    std::vector<char> window(blockWindow);
    // The block may run on past the bytes written so far, so it is read from the file at its
    // absolute offset.
    auto got = file_.readAt(window, joinedAt + at);
    if (!got) return got.error();
    if (auto label = privateKeyLabel(std::string_view(window.data(), *got))) {
      found_ = KeyBlock{*label, joinedAt + at};
    }
  }
  offset_ += bytes.size();
  // One byte less than the marker is enough to catch a marker split between writes, and too short
  // to hold a whole one, so no marker is examined twice.
  size_t keep = std::min(joined.size(), beginMarker.size() - 1);
  tail_ = joined.substr(joined.size() - keep);
  return {};
}

std::string keyBlockText(const KeyBlock& block) {
  return fmt::format("holds a PEM private key block ({} at byte {})", base::quote(block.label),
                     block.offset);
}

base::Result<std::optional<KeyBlock>> privateKeyIn(const std::string& path) {
  auto file = platform::openRead(path);
  if (!file) return file.error();
  // The scan keeps a reference to the file, which must stay open and outlive it.
  PrivateKeyScan scan(*file);
  if (auto n = base::copy(*file, scan); !n) return n.error();
  return scan.found();
}

base::Error secretRefusal(std::string_view shown, std::string_view why) {
  return base::errorf(
      "{} {}: a private key stays in its key folder; only its public half, keyring.pem, goes into "
      "setups and releases",
      base::quote(shown), why);
}

base::Error keyMaterialRefusal(std::string_view shown, const KeyBlock& block,
                               std::string_view name) {
  return base::errorf(
      "{}; a file that carries a key by design, such as a library's self-test key, goes through "
      "with --allow-key-material {}",
      secretRefusal(shown, keyBlockText(block)), name);
}

std::string keyMaterialNote(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  return fmt::format(", with a private key block allowed in {}", fmt::join(names, ", "));
}

base::Status checkNotKeyName(std::string_view path, std::string_view shown) {
  if (baseName(path) == privateKeyName) {
    return secretRefusal(shown, "is named release.key, as keygen names the private key");
  }
  return {};
}

base::Status checkNotSecret(const std::string& path, std::string_view shown) {
  // A file with the key's name is refused whatever it holds, even if it cannot be opened.
  if (auto st = checkNotKeyName(path, shown); !st) return st;
  auto found = privateKeyIn(path);
  if (!found) return found.error();
  if (*found) return secretRefusal(shown, keyBlockText(**found));
  return {};
}

}  // namespace release
