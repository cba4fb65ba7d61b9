// The SubjectPublicKeyInfo reader (RFC 5280, section 4.1; RFC 8410 for the curve keys). Only the
// frame is read: the algorithm names the kind of key, and only an Ed25519 key is taken out.
#include "agent/platform/crypto.h"

#include <algorithm>
#include <optional>

namespace platform::crypto {
namespace {

constexpr uint8_t tagBitString = 0x03;
constexpr uint8_t tagOid = 0x06;
constexpr uint8_t tagSequence = 0x30;
constexpr uint8_t constructed = 0x20;
// Deeper nesting than any algorithm's parameters need is refused, which bounds the work.
constexpr int maxDepth = 16;

// Element is one tag-length-value element.
struct Element {
  uint8_t tag = 0;
  std::string_view contents;
};

// Reader reads elements one after another. It takes the lengths that BER allows and DER does
// not (long forms longer than needed, indefinite lengths) and notes that it met one, so that
// such a key is refused as not DER rather than as malformed, as before.
class Reader {
 public:
  Reader(std::string_view bytes, bool& der, int depth = 0)
      : rest_(bytes), der_(der), depth_(depth) {}

  bool atEnd() const { return rest_.empty(); }

  // next reads the next element, or nothing when the bytes do not frame one.
  std::optional<Element> next() {
    if (rest_.size() < 2 || depth_ > maxDepth) return std::nullopt;
    auto tag = static_cast<uint8_t>(rest_[0]);
    if ((tag & 0x1f) == 0x1f) return std::nullopt;  // multi-byte tags name nothing here
    auto first = static_cast<uint8_t>(rest_[1]);
    rest_.remove_prefix(2);
    if (first == 0x80) return indefinite(tag);
    std::optional<size_t> length = first < 0x80 ? first : longLength(first & 0x7f);
    if (!length || *length > rest_.size()) return std::nullopt;
    Element e{tag, rest_.substr(0, *length)};
    rest_.remove_prefix(*length);
    if ((tag & constructed) != 0 && !wellFramed(e.contents)) return std::nullopt;
    return e;
  }

 private:
  std::optional<size_t> longLength(size_t count) {
    if (count == 0 || count > sizeof(size_t) || count > rest_.size()) return std::nullopt;
    size_t length = 0;
    for (size_t i = 0; i < count; i++) length = length << 8 | static_cast<uint8_t>(rest_[i]);
    // DER takes the short form below 128 and no leading zero byte.
    if (length < 0x80 || rest_[0] == '\0') der_ = false;
    rest_.remove_prefix(count);
    return length;
  }

  // indefinite reads the contents of a constructed element up to its end-of-contents mark.
  std::optional<Element> indefinite(uint8_t tag) {
    if ((tag & constructed) == 0) return std::nullopt;
    der_ = false;
    Reader inner(rest_, der_, depth_ + 1);
    while (!inner.rest_.starts_with(std::string_view("\0\0", 2))) {
      if (!inner.next()) return std::nullopt;
    }
    size_t length = rest_.size() - inner.rest_.size();
    Element e{tag, rest_.substr(0, length)};
    rest_.remove_prefix(length + 2);
    return e;
  }

  // wellFramed reports whether `contents` is whole elements, each framed in turn.
  bool wellFramed(std::string_view contents) {
    Reader inner(contents, der_, depth_ + 1);
    while (!inner.atEnd()) {
      if (!inner.next()) return false;
    }
    return true;
  }

  std::string_view rest_;
  bool& der_;
  int depth_;
};

// validOid reports whether `oid` is an object identifier's contents: base-128 numbers, none
// with a leading zero digit, the last one complete.
bool validOid(std::string_view oid) {
  if (oid.empty() || static_cast<uint8_t>(oid.back()) >= 0x80) return false;
  bool numberStart = true;
  for (char c : oid) {
    auto b = static_cast<uint8_t>(c);
    if (numberStart && b == 0x80) return false;
    numberStart = b < 0x80;
  }
  return true;
}

// What the parameters of an algorithm may be.
enum class Parameters { none, any, curve };

struct Algorithm {
  std::string_view oid;  // the contents of its object identifier
  const char* kind;
  Parameters parameters;
  size_t keySize;  // 0: any
};

using namespace std::string_view_literals;
const Algorithm algorithms[] = {
    // 1.3.101.112, 1.3.101.110, 1.3.101.113, 1.3.101.111 (RFC 8410)
    {"\x2b\x65\x70"sv, "Ed25519", Parameters::none, 32},
    {"\x2b\x65\x6e"sv, "X25519", Parameters::none, 32},
    {"\x2b\x65\x71"sv, "Ed448", Parameters::none, 57},
    {"\x2b\x65\x6f"sv, "X448", Parameters::none, 56},
    // 1.2.840.113549.1.1.1, 1.2.840.113549.1.1.10
    {"\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01"sv, "RSA", Parameters::any, 0},
    {"\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0a"sv, "RSA-PSS", Parameters::any, 0},
    // 1.2.840.10040.4.1
    {"\x2a\x86\x48\xce\x38\x04\x01"sv, "DSA", Parameters::any, 0},
    // 1.2.840.10045.2.1
    {"\x2a\x86\x48\xce\x3d\x02\x01"sv, "ECDSA", Parameters::curve, 0},
    // 1.2.840.113549.1.3.1 (PKCS #3), 1.2.840.10046.2.1 (X9.42)
    {"\x2a\x86\x48\x86\xf7\x0d\x01\x03\x01"sv, "DH", Parameters::any, 0},
    {"\x2a\x86\x48\xce\x3e\x02\x01"sv, "DH", Parameters::any, 0},
};
// An elliptic-curve key on this named curve (1.2.156.10197.1.301) is an SM2 key.
constexpr std::string_view sm2Curve = "\x2a\x81\x1c\xcf\x55\x01\x82\x2d"sv;

// kindOf is the kind of key that algorithm `a` with `parameters` names, or nothing when the
// parameters do not fit it.
std::optional<std::string> kindOf(const Algorithm& a, const std::optional<Element>& parameters) {
  switch (a.parameters) {
    case Parameters::none:
      if (parameters) return std::nullopt;
      return a.kind;
    case Parameters::any:
      return a.kind;
    case Parameters::curve:
      // A named curve or explicit parameters.
      if (!parameters) return std::nullopt;
      if (parameters->tag == tagOid && parameters->contents == sm2Curve) return "SM2";
      if (parameters->tag != tagOid && parameters->tag != tagSequence) return std::nullopt;
      return a.kind;
  }
  return std::nullopt;
}

const Algorithm* algorithmOf(std::string_view oid) {
  auto found = std::find_if(std::begin(algorithms), std::end(algorithms),
                            [&](const Algorithm& a) { return a.oid == oid; });
  return found == std::end(algorithms) ? nullptr : found;
}

// keyBits is the key in a BIT STRING's contents: its bytes after the count of unused bits.
// Every key kind fills its last byte; unused bits make the key not DER.
std::optional<std::string_view> keyBits(std::string_view contents, bool& der) {
  if (contents.empty()) return std::nullopt;
  auto unused = static_cast<uint8_t>(contents[0]);
  if (unused > 7 || (unused != 0 && contents.size() == 1)) return std::nullopt;
  if (unused != 0) der = false;
  return contents.substr(1);
}

}  // namespace

base::Result<PublicKeyInfo> parsePublicKey(std::string_view der) {
  const auto malformed = [] { return base::errorf("malformed public key or unknown algorithm"); };
  bool isDer = true;
  Reader outer(der, isDer);
  auto spki = outer.next();
  if (!spki || spki->tag != tagSequence) return malformed();

  Reader fields(spki->contents, isDer, 1);
  auto algorithm = fields.next();
  auto bits = fields.next();
  if (!algorithm || algorithm->tag != tagSequence || !bits || bits->tag != tagBitString ||
      !fields.atEnd()) {
    return malformed();
  }
  Reader algorithmFields(algorithm->contents, isDer, 2);
  auto oid = algorithmFields.next();
  std::optional<Element> parameters;
  if (!algorithmFields.atEnd()) parameters = algorithmFields.next();
  if (!oid || oid->tag != tagOid || !validOid(oid->contents) || !algorithmFields.atEnd()) {
    return malformed();
  }
  const Algorithm* a = algorithmOf(oid->contents);
  auto kind = a ? kindOf(*a, parameters) : std::nullopt;
  auto key = keyBits(bits->contents, isDer);
  if (!kind || !key || (a->keySize != 0 && key->size() != a->keySize)) return malformed();

  if (!outer.atEnd()) return base::errorf("trailing data after the public key");
  if (!isDer) return base::errorf("public key is not in DER form");
  PublicKeyInfo info{.kind = *kind};
  if (info.kind == "Ed25519") std::copy(key->begin(), key->end(), info.ed25519.begin());
  return info;
}

}  // namespace platform::crypto
