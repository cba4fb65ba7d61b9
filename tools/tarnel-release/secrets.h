// Keeping the private release key out of what the tool packs and publishes: a file named as
// keygen names the key, or holding a PEM private key block anywhere, is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/error.h"
#include "agent/base/io.h"
#include "agent/platform/platform.h"

namespace release {

// privateKeyName is the file keygen writes the private key into.
inline constexpr std::string_view privateKeyName = "release.key";

// privateKeyLabel is the label of the first well-formed PEM block in `text`, as the setup's PEM
// reader finds them, whose label ends in "PRIVATE KEY" (PKCS#8, RSA, EC, OpenSSH, encrypted).
// A begin line alone does not count: libraries carry such lines as constants.
std::optional<std::string> privateKeyLabel(std::string_view text);

// KeyBlock is a PEM private key block found in a file.
struct KeyBlock {
  std::string label;  // "PRIVATE KEY", "RSA PRIVATE KEY", ...
  uint64_t offset = 0;
};

// keyBlockText says what holds `block`: "holds a PEM private key block ("PRIVATE KEY" at byte 12)".
std::string keyBlockText(const KeyBlock& block);

// PrivateKeyScan looks for PEM private key blocks in a file whose bytes are written to it in
// order, from the first; it reads the text after a begin line from the file itself.
class PrivateKeyScan final : public base::Writer {
 public:
  explicit PrivateKeyScan(const platform::File& file) : file_(file) {}

  base::Status write(std::string_view bytes) override;
  // found is the first block found, if any.
  const std::optional<KeyBlock>& found() const { return found_; }

 private:
  const platform::File& file_;
  uint64_t offset_ = 0;  // of the next byte written
  std::string tail_;     // the last bytes before it, where a begin marker may start
  std::optional<KeyBlock> found_;
};

// privateKeyIn is the first PEM private key block in the file `path`, if any.
base::Result<std::optional<KeyBlock>> privateKeyIn(const std::string& path);

// checkNotKeyName refuses the file `path`, shown as `shown`, when it is named as the private key.
base::Status checkNotKeyName(std::string_view path, std::string_view shown);

// checkNotSecret refuses the file `path`, shown to the user as `shown`, when it is named as the
// private key or holds a PEM private key block.
base::Status checkNotSecret(const std::string& path, std::string_view shown);

// secretRefusal is the refusal of `shown`, which is a private key for the reason `why`.
base::Error secretRefusal(std::string_view shown, std::string_view why);

// keyMaterialRefusal is the refusal of `shown`, which holds `block`; it names the option that
// lets a file that carries a key by design (a library's self-test key) through as `name`.
base::Error keyMaterialRefusal(std::string_view shown, const KeyBlock& block,
                               std::string_view name);

// keyMaterialNote is a summary's note of the files that went out holding a private key block
// because --allow-key-material named them: ", with a private key block allowed in a, b", or "".
std::string keyMaterialNote(const std::vector<std::string>& names);

}  // namespace release
