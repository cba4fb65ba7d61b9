// PEM framing (RFC 7468): labelled base64 blocks found in surrounding text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace selfupdate {

// PemBlock is one decoded block: its label and the bytes of its body.
struct PemBlock {
  std::string label;
  std::string bytes;
};

// nextPemBlock decodes the first well-formed block in `text` and moves `text` past it, or
// returns nothing (and empties `text`) when no further block is there. Text around blocks,
// a begin line without its matching end line and a body that is not valid base64 are skipped;
// header lines ("Name: value") at the start of a body are ignored.
std::optional<PemBlock> nextPemBlock(std::string_view& text);

}  // namespace selfupdate
