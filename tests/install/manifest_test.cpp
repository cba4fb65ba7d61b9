/*
 * Tests how a release manifest is decoded from JSON and how its signature, version, chain and
 * platform are checked. Tables pair a JSON text with the expected record or the exact error
 * message, and decodeManifest is run over them directly. The CheckManifest fixture signs each text
 * with a key made for that test and passes it through checkManifest, which shows the order in
 * which errors are reported. A last test feeds both functions the files of the JSONTestSuite
 * corpus.
 */
#include "agent/install/manifest.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "agent/install/manifest_json.h"

namespace install {

// Printing records lets a failed comparison show both sides.
bool operator==(const Entry& a, const Entry& b) {
  // The tables rely on this comparing every field that matters: a field left out here could be
  // decoded wrongly and the tests would still pass.
  return a.name == b.name && a.sha256 == b.sha256 && a.size == b.size && a.mode == b.mode;
}
bool operator==(const Manifest& a, const Manifest& b) {
  return a.chain == b.chain && a.platform == b.platform && a.version == b.version &&
         a.artifacts == b.artifacts && a.system == b.system && a.minTarnel == b.minTarnel &&
         a.vm == b.vm && a.inputs == b.inputs && a.minUpgradeFrom == b.minUpgradeFrom;
}
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// Entry and Manifest.
void PrintTo(const Entry& e, std::ostream* os) {
  *os << "{" << e.name << ", " << e.sha256 << ", " << e.size << ", " << e.mode << "}";
}
void PrintTo(const Manifest& m, std::ostream* os) {
  *os << "{chain=" << m.chain << " platform=" << m.platform << " version=" << m.version
      << " system=" << m.system << " min_tarnel=" << m.minTarnel << " vm=" << m.vm
      << " inputs=" << m.inputs << " min_upgrade_from=" << m.minUpgradeFrom << " artifacts=[";
  // Calls the Entry overload directly, so an artifact looks the same inside a manifest as in a
  // failed comparison of entries alone.
  for (const Entry& e : m.artifacts) PrintTo(e, os);
  *os << "]}";
}

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Signer is a fresh Ed25519 key pair that signs manifests the way the release tooling does.
class Signer {
 public:
  Signer() {
    // sodium_init returns 1 when the library is already initialised, which happens from the second
    // Signer on, so only a negative result counts as failure.
    if (sodium_init() < 0 || crypto_sign_keypair(pub_.data(), secret_) != 0) {
      ADD_FAILURE() << "no Ed25519 key";
    }
  }

  const selfupdate::PublicKey& pub() const { return pub_; }

  // Makes a detached signature: the result holds the signature bytes alone, without the message.
  // Its length is fixed at crypto_sign_BYTES (64), so the string is sized beforehand and the
  // length output is passed as nullptr.
  std::string sign(std::string_view msg) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), secret_);
    return sig;
  }

 private:
  selfupdate::PublicKey pub_{};
  unsigned char secret_[crypto_sign_SECRETKEYBYTES] = {};
};

// The default mode of 0 matches what the decoder leaves when an artifact has no "mode" key.
Entry entry(std::string name, std::string sha, int64_t size, uint32_t mode = 0) {
  return Entry{std::move(name), std::move(sha), size, mode};
}

// ---- decoding ----

struct Decoded {
  // Labels the case in failure output; it takes no part in the comparison.
  const char* name;
  std::string json;
  Manifest want;
};

// Must stay above decodedCases: globals in one source file are initialised from top to bottom, and
// that table reads this string both directly and through full().
const std::string sha = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// The record expected from the "every field" case. Each text field has a different value, so a
// decoder that swaps two of them fails the comparison.
Manifest full() {
  Manifest m;
  m.chain = "tarnel";
  m.platform = "windows-amd64";
  m.version = "1.2.3";
  // Octal 0644 is 6*64 + 4*8 + 4 = 420, the decimal number in the JSON, which has no octal
  // literals. The second entry has no mode in the JSON and so expects 0.
  m.artifacts = {entry("install.ps1", sha, 1234, 0644), entry("agent.zst", "ab", 0)};
  m.system = "sys";
  m.minTarnel = "0.9";
  m.vm = "vm1";
  m.inputs = "in";
  m.minUpgradeFrom = "0.8";
  return m;
}

// Builds an expected record with nothing but artifacts set, so the comparison also proves that the
// other fields stayed empty.
Manifest withArtifacts(std::vector<Entry> artifacts) {
  Manifest m;
  m.artifacts = std::move(artifacts);
  return m;
}

Manifest named(std::string chain, std::string platform, std::string version,
               std::vector<Entry> artifacts) {
  Manifest m;
  m.chain = std::move(chain);
  m.platform = std::move(platform);
  m.version = std::move(version);
  m.artifacts = std::move(artifacts);
  return m;
}

Manifest withVersion(std::string v) {
  Manifest m;
  m.version = std::move(v);
  return m;
}

const std::vector<Decoded> decodedCases = {
    {"every field",
     R"({"chain":"tarnel","platform":"windows-amd64","version":"1.2.3",
         "artifacts":[{"name":"install.ps1","sha256":")" +
         sha + R"(","size":1234,"mode":420},
                      {"name":"agent.zst","sha256":"ab","size":0}],
         "system":"sys","min_tarnel":"0.9","vm":"vm1","inputs":"in","min_upgrade_from":"0.8"})",
     full()},
    {"JSON whitespace around the value", " \t\r\n{\"version\":\"1\"} \n\t\r ", withVersion("1")},
    {"keys matched under case folding",
     R"({"Chain":"c","PLATFORM":"p","VerSion":"v","Artifacts":[{"NAME":"n","Sha256":"s","SIZE":1,"Mode":2}],
        "SYSTEM":"s","Min_Tarnel":"m","VM":"vm","INPUTS":"i","MIN_UPGRADE_FROM":"u"})",
     Manifest{"c", "p", "v", {entry("n", "s", 1, 2)}, "s", "m", "vm", "i", "u"}},
    {"long s folds to s", "{\"artifacts\":[{\"\u017fize\":7,\"\u017fha256\":\"x\"}]}",
     withArtifacts({entry("", "x", 7)})},
    {"escaped key", R"({"\u0076ersion":"1"})", withVersion("1")},
    {"invalid byte in a key matches nothing", "{\"version\xff\":\"1\"}", Manifest{}},
    {"unknown keys skipped whatever their value",
     R"({"notes":{"a":[1,{"b":null},[true,false]],"c":"d"},"x":-0.5e-3,"y":[],
         "z":"s","version":"2","artifacts":[{"name":"a","artifacts":5,"extra":{"k":[]}}]})",
     named("", "", "2", {entry("a", "", 0)})},
    {"skipped number with an exponent beyond 2^31", R"({"big":1e2147483648,"version":"3"})",
     withVersion("3")},
    {"later duplicate wins", R"({"version":"1","version":"2","VERSION":"3"})", withVersion("3")},
    {"later duplicate in an artifact wins",
     R"({"artifacts":[{"name":"a","size":1,"name":"b","size":2}]})",
     withArtifacts({entry("b", "", 2)})},
    {"null leaves text and numbers as they were",
     R"({"version":"1","version":null,"artifacts":[{"size":5,"size":null,"mode":3,"mode":null,"name":"n","name":null}]})",
     named("", "", "1", {entry("n", "", 5, 3)})},
    {"null empties the list", R"({"artifacts":[{"name":"a"}],"artifacts":null})", Manifest{}},
    {"later list replaces the earlier one, element by element afresh",
     R"({"artifacts":[{"name":"a","size":5,"mode":1},{"name":"b"}],"artifacts":[{"sha256":"c"}]})",
     withArtifacts({entry("", "c", 0)})},
    {"later empty list empties", R"({"artifacts":[{"name":"a"}],"artifacts":[]})", Manifest{}},
    {"null element is an empty entry", R"({"artifacts":[null,{"name":"a"},null]})",
     withArtifacts({Entry{}, entry("a", "", 0), Entry{}})},
    {"null element of a later list is empty too",
     R"({"artifacts":[{"name":"a","size":9}],"artifacts":[null]})", withArtifacts({Entry{}})},
    {"top-level null", " null ", Manifest{}},
    {"empty object", "{}", Manifest{}},
    {"size limits and negative zero",
     R"({"artifacts":[{"size":-1},{"size":-9223372036854775808},{"size":9223372036854775807},{"size":-0}]})",
     withArtifacts({entry("", "", -1), entry("", "", INT64_MIN), entry("", "", INT64_MAX),
                    entry("", "", 0)})},
    {"mode limits", R"({"artifacts":[{"mode":0},{"mode":4294967295}]})",
     withArtifacts({entry("", "", 0, 0), entry("", "", 0, 4294967295u)})},
    {"simple escapes", R"({"version":"\"\\\/\b\f\n\r\t"})", withVersion("\"\\/\b\f\n\r\t")},
    {"unicode escapes and a surrogate pair", R"({"version":"\u00e9\u20AC\ud83d\ude00"})",
     withVersion("\u00e9\u20ac\U0001F600")},
    {"NUL escape kept", R"({"version":"a\u0000b"})", withVersion(std::string("a\0b", 3))},
    {"lone high surrogate", R"({"version":"a\ud800b"})", withVersion("a\ufffdb")},
    {"lone low surrogate", R"({"version":"\uDC00"})", withVersion("\ufffd")},
    {"high surrogate then a plain escape", R"({"version":"\ud800\u0041"})", withVersion("\ufffdA")},
    {"high surrogate then a pair", R"({"version":"\ud800\ud800\udc00"})",
     withVersion("\ufffd\U00010000")},
    {"surrogate at the end of the text", R"({"version":"\udbff"})", withVersion("\ufffd")},
    {"escaped backslash is no escape of u", R"({"version":"\\ud800"})", withVersion("\\ud800")},
    {"exponent-like text in a string is kept", R"({"version":"1e99999999999"})",
     withVersion("1e99999999999")},
    {"invalid UTF-8 bytes, each one replaced", "{\"version\":\"a\xff\xe2\x82z\xed\xa0\x80\"}",
     withVersion("a\ufffd\ufffd\ufffdz\ufffd\ufffd\ufffd")},
    {"raw byte before an escape stays apart", "{\"version\":\"\xc3\\u00a9\"}",
     withVersion("\ufffd\u00a9")},
};

TEST(DecodeManifest, Accepts) {
  for (const Decoded& c : decodedCases) {
    auto got = decodeManifest(c.json);
    // ASSERT leaves the test at the first text refused, because reading *got without a value would
    // be undefined. A wrong record is only an EXPECT failure, so the later cases still run.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

struct Refused {
  std::string json;
  std::string message;  // the decoder's whole message
};

// Offsets count bytes from 0. A syntax error points at the offending byte: in {"version":"1",} the
// comma is byte 14 and the brace that may not follow it is byte 15. For a value of the wrong type
// the offset depends on the kind. An array or object is reported at its opening bracket, a string
// or boolean at its last byte, and a number one byte past its end, so the 5 at byte 9 of
// {"chain":5} is reported at 10.
const std::vector<Refused> refusedCases = {
    {"", "json: incomplete JSON at byte offset 0"},
    {"   ", "json: incomplete JSON at byte offset 3"},
    {"\xef\xbb\xbf{}", "json: syntax error at byte offset 0"},
    {R"({"version":"1",})", "json: syntax error at byte offset 15"},
    {R"({"artifacts":[null,]})", "json: syntax error at byte offset 19"},
    {"{} x", "json: text after the value at byte offset 3"},
    {"{}{}", "json: text after the value at byte offset 2"},
    {"null null", "json: text after the value at byte offset 5"},
    {"{\"version\":\"1\"", "json: incomplete JSON at byte offset 14"},
    {"{\"version\":\"a\nb\"}", "json: syntax error at byte offset 13"},
    {"{/**/}", "json: syntax error at byte offset 1"},
    {"{\"version\":\"\\x\"}", "json: syntax error at byte offset 13"},
    {"[]", "json: cannot decode an array into the manifest (an object) at byte offset 0"},
    {R"("x")", "json: cannot decode a string into the manifest (an object) at byte offset 2"},
    {"5", "json: cannot decode a number into the manifest (an object) at byte offset 1"},
    {" true", "json: cannot decode a boolean into the manifest (an object) at byte offset 4"},
    {R"({"chain":5})", "json: cannot decode a number into \"chain\" (text) at byte offset 10"},
    {R"({"Chain":true})", "json: cannot decode a boolean into \"Chain\" (text) at byte offset 12"},
    {R"({"version":{}})",
     "json: cannot decode an object into \"version\" (text) at byte offset 11"},
    {R"({"platform":[]})",
     "json: cannot decode an array into \"platform\" (text) at byte offset 12"},
    {R"({"artifacts":{}})",
     "json: cannot decode an object into \"artifacts\" (an array) at byte offset 13"},
    {R"({"artifacts":"x"})",
     "json: cannot decode a string into \"artifacts\" (an array) at byte offset 15"},
    {R"({"artifacts":[{},5]})",
     "json: cannot decode a number into an artifact (an object) at byte offset 18"},
    {R"({"artifacts":[[]]})",
     "json: cannot decode an array into an artifact (an object) at byte offset 14"},
    {R"({"artifacts":[{"name":1}]})",
     "json: cannot decode a number into \"name\" (text) at byte offset 23"},
    {R"({"artifacts":[{"size":"5"}]})",
     "json: cannot decode a string into \"size\" (an integer) at byte offset 24"},
    {R"({"artifacts":[{"mode":false}]})",
     "json: cannot decode a boolean into \"mode\" (an integer) at byte offset 26"},
    {R"({"artifacts":[{"size":1.5}]})",
     "json: \"size\" takes an integer literal from -9223372036854775808 to 9223372036854775807 at "
     "byte offset 25"},
};

// Every way a number for "size" or "mode" is refused, by the field's own message.
const std::vector<std::pair<std::string, std::string>> badNumbers = {
    {"size", "1.5"},
    {"size", "1.0"},
    {"size", "1e2"},
    {"size", "1E0"},
    {"size", "10e-1"},
    {"size", "9223372036854775808"},
    {"size", "-9223372036854775809"},
    {"size", "123456789012345678901234567890"},
    {"mode", "-1"},
    {"mode", "-0"},
    {"mode", "4294967296"},
    {"mode", "1.0"},
    {"mode", "7e0"},
    {"mode", "18446744073709551616"},
};

TEST(DecodeManifest, Refuses) {
  for (const Refused& c : refusedCases) {
    auto got = decodeManifest(c.json);
    ASSERT_FALSE(got.has_value()) << c.json;
    // Compares the whole message, so a change to the decoder's wording or to an offset must be
    // made in the table too.
    EXPECT_EQ(got.error().message(), c.message) << c.json;
  }
  for (const auto& [key, number] : badNumbers) {
    // The number goes in without quotes, giving for example {"artifacts":[{"size":1e2}]}. With
    // quotes it would be refused as a string instead, under a different message.
    std::string json = R"({"artifacts":[{")" + key + R"(":)" + number + "}]}";
    auto got = decodeManifest(json);
    ASSERT_FALSE(got.has_value()) << json;
    // Matches only the start of the message, because the range that follows depends on the field
    // and the offset on the length of the number.
    EXPECT_THAT(got.error().message(), StartsWith("json: \"" + key + "\" takes an integer literal"))
        << json;
  }
}

// Builds a valid text exactly depth levels deep: nested(3) is {"notes":[[]]}, one object and two
// arrays. The depth must be at least 1, since depth - 1 is unsigned and would wrap around at 0.
std::string nested(size_t depth) {
  // The manifest object is one level; the skipped value holds the rest.
  return R"({"notes":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST(DecodeManifest, NestingLimit) {
  // Tries both sides of the limit: maxManifestDepth levels are accepted and one more is refused,
  // even though the nested value belongs to an unknown key and is skipped.
  EXPECT_TRUE(decodeManifest(nested(maxManifestDepth)).has_value());
  auto deep = decodeManifest(nested(maxManifestDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_THAT(deep.error().message(), HasSubstr("too deep"));

  // A manifest of the largest size made of opening brackets is refused at the limit.
  const std::string head = R"({"notes":)";
  // The brackets fill the text up to 1 << 20 = 1048576 bytes, head included. None is ever closed,
  // so a decoder that missed the limit would report incomplete JSON instead.
  auto opening = decodeManifest(head + std::string((1 << 20) - head.size(), '['));
  ASSERT_FALSE(opening.has_value());
  // The object is level 1, so the k-th bracket opens level k + 1 and lies at offset head.size() +
  // k - 1. The first one over the limit is k = maxManifestDepth, which shows that decoding stops
  // there and does not read on to the end.
  EXPECT_EQ(opening.error().message(),
            "json: too deep at byte offset " + std::to_string(head.size() + maxManifestDepth - 1));
}

// ---- release names ----

TEST(ValidSegment, Table) {
  // 128 characters is the longest segment accepted; the table also tries 129.
  const std::string letters128(128, 'a');
  struct Case {
    std::string s;
    bool want;
  };
  // A dot may stand inside or at the end of a segment but not at its start, which rules out ".",
  // ".." and hidden names together. The NUL case gives its length of 3 explicitly, because a
  // string built from the bare literal would end at the "a" and be accepted.
  const std::vector<Case> cases = {
      {"tarnel", true},
      {"windows-amd64", true},
      {"1.2.3-rc_1", true},
      {"A.b_C-9", true},
      {letters128, true},
      {"a.", true},
      {"a..b", true},
      {"", false},
      {letters128 + "a", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"a/b", false},
      {"a\\b", false},
      {"a b", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"caf\u00e9", false},
      {"\xff", false},
      {"a+b", false},
      {"a:b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validSegment(c.s), c.want) << '"' << c.s << '"';
}

TEST(NotArtifacts, HoldsTheReleaseFiles) {
  // Looks names up both as std::string and as a literal, so the set has to accept either kind of
  // argument.
  EXPECT_TRUE(notArtifacts.contains(std::string("manifest.json")));
  EXPECT_TRUE(notArtifacts.contains("manifest.json.sig"));
  EXPECT_FALSE(notArtifacts.contains("install.ps1"));
  // Pins the size, so that adding a name to the set fails here until this test names it as well.
  EXPECT_EQ(notArtifacts.size(), 2u);
}

// ---- checkManifest ----

class CheckManifest : public ::testing::Test {
 protected:
  // The indentation and the final newline are part of the signed bytes; SignatureCoversEveryByte
  // changes exactly these and keeps the values.
  const std::string good =
      "{\n  \"chain\": \"tarnel\",\n  \"platform\": \"windows-amd64\",\n  \"version\": \"1.2.3\",\n"
      "  \"artifacts\": [{\"name\": \"install.ps1\", \"sha256\": \"" +
      sha + "\", \"size\": 42}]\n}\n";

  // Must be declared before kr, whose initialiser reads the public key: members are initialised in
  // order of declaration. GoogleTest builds a new fixture for each test, so each one has its own
  // key.
  Signer signer;
  selfupdate::Keyring kr{{signer.pub()}};

  // Signs exactly the bytes it passes on, so an error seen through this helper comes from the
  // manifest's content and not from its signature.
  base::Result<Manifest> check(std::string_view m) {
    return checkManifest(&kr, "tarnel", "windows-amd64", m, signer.sign(m));
  }
};

TEST_F(CheckManifest, SignedManifestVerifies) {
  auto got = check(good);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->version, "1.2.3");
  EXPECT_EQ(got->artifacts, std::vector<Entry>{entry("install.ps1", sha, 42)});
}

TEST_F(CheckManifest, SecondKeySigned) {
  Signer other;
  // The matching key is second, so checkManifest has to go on after the first key fails to verify.
  selfupdate::Keyring two{{other.pub(), signer.pub()}};
  auto got = checkManifest(&two, "tarnel", "windows-amd64", good, signer.sign(good));
  EXPECT_TRUE(got.has_value());
}

TEST_F(CheckManifest, SignatureCoversEveryByte) {
  const std::string sig = signer.sign(good);
  // Holds the same values as good without the whitespace. It would decode to an equal record, so
  // only a check over the raw bytes can refuse it.
  std::string reindented =
      R"({"chain":"tarnel","platform":"windows-amd64","version":"1.2.3","artifacts":[{"name":"install.ps1","sha256":")" +
      sha + R"(","size":42}]})";
  // The other two variants differ from good by a single byte: one more newline at the end, or the
  // last one missing.
  for (const std::string& m : {reindented, good + "\n", good.substr(0, good.size() - 1)}) {
    auto got = checkManifest(&kr, "tarnel", "windows-amd64", m, sig);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), selfupdate::errBadSignature);
  }
}

TEST_F(CheckManifest, KeyringAndSignatureErrorsComeFirst) {
  const std::string sig = signer.sign(good);
  selfupdate::Keyring empty{{}};
  // The vector's element type is spelled out because nullptr and &empty have different types, and
  // a bare braced list could not deduce a common one.
  for (const selfupdate::Keyring* k : std::vector<const selfupdate::Keyring*>{nullptr, &empty}) {
    auto got = checkManifest(k, "tarnel", "windows-amd64", good, "");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), errNoKeyring);  // before the empty signature is looked at
  }
  struct Case {
    std::string sig;
    std::string m;
    const base::Sentinel& want;
  };
  // An Ed25519 signature is 64 bytes, so these are 65, 63 and 64 zero bytes, all reported as bad;
  // an empty one has an error of its own. The "not json" case expects errUnsigned, which shows
  // that the signature is judged before the text is decoded.
  const std::vector<Case> cases = {
      {"", good, selfupdate::errUnsigned},
      {"", "not json", selfupdate::errUnsigned},
      {sig + "x", good, selfupdate::errBadSignature},
      {sig.substr(0, 63), good, selfupdate::errBadSignature},
      {std::string(64, '\0'), good, selfupdate::errBadSignature},
  };
  for (const Case& c : cases) {
    auto got = checkManifest(&kr, "tarnel", "windows-amd64", c.m, c.sig);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want) << got.error().message();  // unchanged, not wrapped
  }
}

TEST_F(CheckManifest, EmptyManifestIsBareErrManifest) {
  // Each text decodes without error but yields no artifacts. The last one also names another chain
  // and still gets errManifest, so the empty list is judged before the chain.
  for (std::string m : {"null", "{}", R"({"artifacts":[]})", R"({"artifacts":null})",
                        R"({"chain":"other","version":"1","artifacts":[]})"}) {
    auto got = check(m);
    ASSERT_FALSE(got.has_value()) << m;
    EXPECT_EQ(got.error(), errManifest) << m;
  }
}

TEST_F(CheckManifest, DecodeErrorKeepsOnlyErrManifest) {
  auto got = check("not json");
  ASSERT_FALSE(got.has_value());
  // The error is at byte 1, not 0, because "n" could still begin null; the "o" is the first byte
  // that cannot fit.
  EXPECT_EQ(got.error().message(),
            "install: manifest malformed or empty: json: syntax error at byte offset 1");
  // The decoder's error survives only as text in the message. Callers that look at the cause find
  // errManifest, whatever went wrong in the JSON.
  EXPECT_EQ(got.error().cause(), errManifest);

  auto typed = check(R"({"artifacts":[{"size":"5"}]})");
  ASSERT_FALSE(typed.has_value());
  EXPECT_EQ(typed.error().cause(), errManifest);
  EXPECT_THAT(typed.error().message(),
              StartsWith("install: manifest malformed or empty: json: cannot decode a string"));
}

// Pastes its arguments between the quotes without escaping them, so a caller can pass a JSON
// escape such as \n, while a quote in an argument would break the text. The single artifact keeps
// the manifest from being refused as empty.
std::string manifest(std::string_view chain, std::string_view platform, std::string_view version) {
  return R"({"chain":")" + std::string(chain) + R"(","platform":")" + std::string(platform) +
         R"(","version":")" + std::string(version) + R"(","artifacts":[{"name":"a"}]})";
}

TEST_F(CheckManifest, Versions) {
  const std::string letters128(128, 'v');
  // The longest allowed version, 128 characters, and one using each kind of permitted punctuation.
  for (std::string v : {letters128, std::string("1.2.3-rc_1")}) {
    auto got = check(manifest("tarnel", "windows-amd64", v));
    EXPECT_TRUE(got.has_value()) << v;
  }
  struct Case {
    std::string json;  // as written in the manifest
    // The version as the message quotes it, after decoding. In the last case the JSON escape \n
    // becomes a real newline, and the message escapes it again, while the accented letter is
    // printed as it is.
    std::string shown;
  };
  const std::vector<Case> bad = {
      {"", R"("")"},
      {".1", R"(".1")"},
      {"1/2", R"("1/2")"},
      {"1 2", R"("1 2")"},
      {"caf\u00e9", "\"caf\u00e9\""},
      {letters128 + "v", '"' + letters128 + "v\""},
      {"..", R"("..")"},
      {R"(1\n)", R"("1\n")"},
  };
  for (const Case& c : bad) {
    auto got = check(manifest("tarnel", "windows-amd64", c.json));
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error().cause(), errManifest);
    EXPECT_EQ(got.error().message(), "install: manifest malformed or empty: version " + c.shown);
  }
  // The version is judged before the chain.
  auto both = check(manifest("other", "windows-amd64", ".bad"));
  // Both the version and the chain are wrong here, and errManifest rather than errWrongChain tells
  // which was checked first.
  ASSERT_FALSE(both.has_value());
  EXPECT_TRUE(base::is(both.error(), errManifest));
}

TEST_F(CheckManifest, WrongChainOrPlatform) {
  const std::string prefix = "install: manifest is for a different chain or platform: asked for ";
  struct Case {
    std::string json;
    std::string chain, platform;  // asked for
    std::string message;
  };
  // The fields are compared exactly, so a capital letter or a trailing space is a mismatch. The
  // message, however, shows chain and platform joined as a cleaned path: an empty part disappears
  // with its slash, and "tarnel/x/.." with "windows-amd64" is shown as "tarnel/windows-amd64".
  // Both sides of a message can therefore look alike although the fields differ.
  const std::vector<Case> cases = {
      {manifest("tarnel", "linux-amd64", "1"), "tarnel", "windows-amd64",
       prefix + R"(tarnel/windows-amd64, manifest says "tarnel/linux-amd64")"},
      {manifest("Tarnel", "windows-amd64", "1"), "tarnel", "windows-amd64",
       prefix + R"(tarnel/windows-amd64, manifest says "Tarnel/windows-amd64")"},
      {manifest("tarnel", "windows-amd64 ", "1"), "tarnel", "windows-amd64",
       prefix + R"(tarnel/windows-amd64, manifest says "tarnel/windows-amd64 ")"},
      {R"({"chain":"tarnel","version":"1","artifacts":[null]})", "tarnel", "windows-amd64",
       prefix + R"(tarnel/windows-amd64, manifest says "tarnel")"},
      {R"({"version":"1","artifacts":[null]})", "tarnel", "windows-amd64",
       prefix + R"(tarnel/windows-amd64, manifest says "")"},
      {manifest("tarnel/x/..", "windows-amd64", "1"), "tarnel", "windows-amd64",
       prefix + R"(tarnel/windows-amd64, manifest says "tarnel/windows-amd64")"},
      {manifest("..", "", "1"), "tarnel", "", prefix + R"(tarnel, manifest says "..")"},
      {manifest("a", "b", "1"), "", "", prefix + R"(, manifest says "a/b")"},
  };
  for (const Case& c : cases) {
    auto got = checkManifest(&kr, c.chain, c.platform, c.json, signer.sign(c.json));
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(got.error().cause(), errWrongChain);
  }
  // Empty names are accepted when the manifest's are empty too: what counts is equality with what
  // was asked for, not whether the names are valid segments.
  auto empty =
      checkManifest(&kr, "", "", manifest("", "", "1"), signer.sign(manifest("", "", "1")));
  EXPECT_TRUE(empty.has_value());
}

TEST_F(CheckManifest, KeysFoldButValuesDoNot) {
  // "VERSION" and "version" fold to the same key, so they count as duplicates and the later "3"
  // wins over "2".
  std::string m =
      R"({"Chain":"tarnel","PLATFORM":"windows-amd64","VERSION":"2","Artifacts":[{"Name":"a"}],"notes":"x","version":"3"})";
  auto got = check(m);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->version, "3");
  EXPECT_EQ(got->artifacts, std::vector<Entry>{entry("a", "", 0)});
}

TEST_F(CheckManifest, SizeAndModeRules) {
  // Wraps the given fields as the only artifact of an otherwise valid manifest, so a refusal can
  // only come from those fields.
  auto withEntry = [](std::string fields) {
    return R"({"chain":"tarnel","platform":"windows-amd64","version":"1","artifacts":[{)" + fields +
           "}]}";
  };
  for (std::string fields :
       {R"("size":1.5)", R"("size":"1")", R"("mode":-1)", R"("mode":4294967296)"}) {
    auto got = check(withEntry(fields));
    ASSERT_FALSE(got.has_value()) << fields;
    EXPECT_EQ(got.error().cause(), errManifest) << fields;
    EXPECT_THAT(got.error().message(), StartsWith("install: manifest malformed or empty: json: "));
  }
  // A negative size passes both decoding and checking, so code that uses the size cannot assume it
  // is zero or more.
  auto negative = check(withEntry(R"("size":-1)"));
  ASSERT_TRUE(negative.has_value());
  EXPECT_EQ(negative->artifacts.at(0).size, -1);
}

// ---- a corpus of JSON texts ----

std::string readFile(const std::filesystem::path& p) {
  // Binary mode keeps the bytes as stored; newline translation would change texts that test
  // control characters.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// topLevelObjectOrNull tells a text whose value the manifest can take at all.
bool topLevelObjectOrNull(std::string_view text) {
  // Skips the four JSON whitespace characters; a text of nothing else has no value and gives
  // false. Looking for "null" as a prefix is enough because the caller asks only about valid
  // texts, where nothing but whitespace can follow it.
  size_t i = text.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && (text[i] == '{' || text.substr(i, 4) == "null");
}

// notUtf8 tells the texts of the corpus that are UTF-16 or begin with a byte-order mark.
bool notUtf8(std::string_view name) {
  return name.find("utf16") != std::string_view::npos ||
         name.find("UTF-16") != std::string_view::npos ||
         name.find("BOM") != std::string_view::npos;
}

// The corpus marks its expectations in the file names: "n_" texts must be refused, "y_" texts must
// be accepted, and the rest are left to the parser.
TEST_F(CheckManifest, JSONTestSuite) {
  const auto dir = std::filesystem::path(TARNEL_TESTDATA) / "JSONTestSuite" / "test_parsing";
  size_t seen = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    const std::string name = f.path().filename().string();
    const std::string text = readFile(f.path());
    SCOPED_TRACE(name);
    ++seen;
    auto got = check(text);
    // Places the text under an unknown key, so [1] becomes {"notes":[1]}. That way the parser is
    // tested on values of every type, even those the manifest cannot take at the top level.
    auto wrapped = decodeManifest(R"({"notes":)" + text + "}");
    if (name.starts_with("n_")) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(base::is(got.error(), errManifest)) << got.error().message();
    } else if (name.starts_with("y_")) {
      auto decoded = decodeManifest(text);
      if (topLevelObjectOrNull(text)) {
        EXPECT_TRUE(decoded.has_value()) << decoded.error().message();
      } else {
        // A valid text of another type, such as an array, must fail for its type and not for its
        // syntax, which the message tells apart.
        ASSERT_FALSE(decoded.has_value());
        EXPECT_THAT(decoded.error().message(), HasSubstr("into the manifest (an object)"));
      }
      EXPECT_TRUE(wrapped.has_value()) << wrapped.error().message();  // skipped under a key
    } else if (!notUtf8(name)) {
      // Huge numbers, lone surrogates and invalid UTF-8 are well formed enough to skip.
      EXPECT_TRUE(wrapped.has_value()) << wrapped.error().message();
    }
  }
  // A directory without files would otherwise pass with nothing checked.
  EXPECT_GT(seen, 0u) << dir;
}

}  // namespace
}  // namespace install
