/*
 * Checks how a release keyring is read from PEM text and which signatures it accepts. The first
 * helpers turn hex into raw bytes, wrap a key in its DER prefix and PEM lines, and pass the texts
 * to newKeyring; keyOf leaves that path and yields a raw key for the Keyring constructor. The
 * Verify tests put known vectors and altered signatures through verify and compare the error with
 * a sentinel. The NewKeyring tests vary the text or the DER and compare the key count or the error
 * message. Which error comes first is part of what the tables fix.
 */
#include "agent/selfupdate/keyring.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using selfupdate::Keyring;
using selfupdate::newKeyring;
using selfupdate::PublicKey;

// Takes two digits at a time, so "af82" gives the bytes 0xaf and 0x82, and an odd last digit is
// dropped. The bound is written i + 1 < size because size - 1 would wrap round for an empty
// string.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Copies into a zeroed key without checking a bound, so the hex must not hold more bytes than a
// PublicKey. The key has been through no parser, which lets a test put a chosen encoding straight
// into a Keyring.
PublicKey keyOf(std::string_view hex) {
  std::string raw = unhex(hex);
  PublicKey key{};
  std::copy(raw.begin(), raw.end(), key.begin());
  return key;
}

// Packs up to three bytes into the top of a 24-bit number and cuts it into four 6-bit indexes. The
// single byte 0x30 gives n = 0x300000, indexes 12 and 0, and so "MA==".
std::string base64(std::string_view bytes) {
  static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to uint8_t comes before the widening: where char is signed, a byte such as 0xff
    // would otherwise become -1 and set every higher bit of n.
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 2]);
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
    // A missing second or third byte becomes '=' here and on the next line, so the output length
    // is a multiple of four.
    out += i + 1 < bytes.size() ? abc[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? abc[n & 63] : '=';
  }
  return out;
}

// The whole body goes on one line, whatever its length. Tests that need a split body, header lines
// or unlike labels cut the result apart or write the marker lines themselves.
std::string block(std::string_view label, std::string_view der) {
  return "-----BEGIN " + std::string(label) + "-----\n" + base64(der) + "\n-----END " +
         std::string(label) + "-----\n";
}

// The SubjectPublicKeyInfo of an Ed25519 key is this prefix and the key's 32 bytes.
const std::string ed25519Prefix = unhex("302a300506032b6570032100");

// The prefix is 12 bytes, so the DER is 44: the outer length 0x2a is the 42 bytes after the first
// two, and the bit string's 0x21 is 33, one byte for the count of unused bits plus the 32 of the
// key.
std::string pemOf(std::string_view keyHex) {
  return block("PUBLIC KEY", ed25519Prefix + unhex(keyHex));
}

// RFC 8032, section 7.1.
struct Rfc8032 {
  const char* name;
  const char* key;
  const char* message;
  const char* signature;
};
const Rfc8032 rfc8032[] = {
    {"TEST 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
     "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

// A failed load is recorded but does not stop the calling test, which carries on with an empty
// ring. Its later verify calls then report errNoKeys, so the first failure in the output is the
// one to read.
Keyring keyringOf(const std::vector<std::string>& pems) {
  auto ring = newKeyring(pems);
  EXPECT_TRUE(ring) << ring.error().message();
  return ring ? *ring : Keyring({});
}

// Each vector gets a ring holding its own key alone, so a pass cannot come from another vector's
// key.
TEST(Verify, AcceptsTheRfc8032Vectors) {
  for (const Rfc8032& v : rfc8032) {
    Keyring ring = keyringOf({pemOf(v.key)});
    std::string message = unhex(v.message);
    std::string sig = unhex(v.signature);
    EXPECT_TRUE(ring.verify(message, sig)) << v.name;
    // Any change to the signed bytes or to the signature breaks it.
    EXPECT_EQ(ring.verify(message + "\n", sig).error(), selfupdate::errBadSignature) << v.name;
    // Byte 10 lies in R, the first 32 bytes of the signature. The flip changes sig in place, so it
    // has to come after the two checks that need the good signature.
    sig[10] ^= 1;
    EXPECT_EQ(ring.verify(message, sig).error(), selfupdate::errBadSignature) << v.name;
  }
}

// Adding the group order L to S gives a second encoding of the same scalar, because L times the
// base point is the identity. Without the range check one message would have two accepted
// signatures.
TEST(Verify, RefusesSPlusTheGroupOrder) {
  // S + L passes the verification equation; only the range check on S refuses it.
  const std::string order =
      unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  const Rfc8032& v = rfc8032[0];
  std::string sig = unhex(v.signature);
  unsigned carry = 0;
  // S is the second half of the signature, least significant byte first, so the sum runs upwards
  // from byte 32. The first step is 0x5f + 0xed = 0x14c: 0x4c is stored and 1 carried.
  for (size_t i = 0; i < 32; ++i) {
    unsigned sum = static_cast<uint8_t>(sig[32 + i]) + static_cast<uint8_t>(order[i]) + carry;
    sig[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  // S + L has to fit in 32 bytes. The top bytes are 0x0b and 0x10, giving 0x1b, so nothing is
  // carried out; a lost carry would leave some other number, refused for another reason.
  ASSERT_EQ(carry, 0u);
  Keyring ring = keyringOf({pemOf(v.key)});
  // The message of TEST 1 is empty, hence the empty string here.
  EXPECT_EQ(ring.verify("", sig).error(), selfupdate::errBadSignature);
}

// Fixes the order of the checks: an empty ring is reported before an empty signature, and an empty
// signature before one that fails to verify. It also shows that a key which does not match, or
// cannot be decoded as a point, does not end the search.
TEST(Verify, TestsInOrderAndTriesEveryKey) {
  const Rfc8032& one = rfc8032[0];
  const Rfc8032& two = rfc8032[1];
  // y = 2 has no x on the curve: this key is not a point.
  const std::string notAPoint = "0200000000000000000000000000000000000000000000000000000000000000";
  std::string msg = unhex(two.message);
  std::string sig = unhex(two.signature);

  // The rings are named variables because the table below holds references to them; they have to
  // outlive the loop.
  Keyring empty = keyringOf({});
  EXPECT_EQ(empty.size(), 0u);
  Keyring both = keyringOf({pemOf(one.key), pemOf(two.key)});
  // The key that is no point stands first, so the good signature passes only if the search goes on
  // to the second key.
  Keyring bad = Keyring({keyOf(notAPoint), keyOf(two.key)});
  Keyring onlyOne = keyringOf({pemOf(one.key)});
  Keyring onlyBad = Keyring({keyOf(notAPoint)});

  struct Case {
    const char* name;
    // The 63-byte and 65-byte rows use a ring that holds the right key, so the length is what is
    // wrong with them. In the 65-byte row the first 64 bytes are a good signature, which shows
    // that a prefix is not enough.
    const Keyring& ring;
    std::string sig;
    const base::Sentinel* want;  // null: verifies
  } cases[] = {
      {"no keys, no signature", empty, "", &selfupdate::errNoKeys},
      {"no keys, good signature", empty, sig, &selfupdate::errNoKeys},
      {"empty signature", both, "", &selfupdate::errUnsigned},
      {"63 bytes", both, sig.substr(0, 63), &selfupdate::errBadSignature},
      {"65 bytes holding a good signature", both, sig + "x", &selfupdate::errBadSignature},
      {"second of two keys signed", both, sig, nullptr},
      {"first key not a curve point", bad, sig, nullptr},
      {"only a non-signing key", onlyOne, sig, &selfupdate::errBadSignature},
      {"only a non-point key", onlyBad, sig, &selfupdate::errBadSignature},
  };
  for (const Case& c : cases) {
    base::Status got = c.ring.verify(msg, c.sig);
    if (!c.want) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
    } else {
      // Stops the test if the signature verified, since the next line reads an error that would
      // not be there.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.want) << c.name << ": " << got.error().message();
    }
  }
}

// A key of small order (the identity among them) makes the verification equation hold for
// many messages whatever the signer knows: with R the identity and S zero, for every message
// when the key is the identity, and for a share of them otherwise. Of the signatures below,
// OpenSSL 3.0 accepts 32, 32, 32, 17, 5, 9, 2, 4, 5 and 4 of the 32 for these keys in turn;
// the keyring takes such keys but verifies nothing with them.
TEST(Verify, NothingVerifiesUnderAKeyOfSmallOrder) {
  // Several points appear in more than one encoding, with y written above the field prime or with
  // the top bit, the sign of x, set. A check that compared keys with one byte pattern for each
  // point would miss the others.
  const char* keys[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",  // the identity
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // it as y = p + 1
      "0100000000000000000000000000000000000000000000000000000000000080",  // it with x "negative"
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
      "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
      "0000000000000000000000000000000000000000000000000000000000000080",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
  };
  // The first 32 bytes are R = 01 00 ... 00, the encoding of y = 1, which is the identity; the
  // other 32 are S = 0. The equation S·B = R + k·A then comes down to k·A being the identity.
  const std::string identityRZeroS = unhex("01") + std::string(63, '\0');
  for (const char* key : keys) {
    Keyring ring = keyringOf({pemOf(key)});
    // The key has to be loaded for the test to mean anything: with an empty ring verify would fail
    // too, but with errNoKeys.
    ASSERT_EQ(ring.size(), 1u) << key;
    // The factor k is a hash that covers the message, so for a key of order 8 only about one
    // message in eight satisfies the equation. A single message could miss a faulty check; 32
    // different ones make that unlikely.
    for (int i = 0; i < 32; i++) {
      std::string message = "release " + std::to_string(i);
      base::Status got = ring.verify(message, identityRZeroS);
      ASSERT_FALSE(got) << key << " verified " << message;
      EXPECT_EQ(got.error(), selfupdate::errBadSignature) << key << ": " << message;
    }
  }
}

// Compares the full texts, so a change of wording has to be made here as well. The escapes are the
// UTF-8 bytes of the dash, and the space after them ends the last one.
TEST(Errors, HaveTheirMessages) {
  EXPECT_EQ(selfupdate::errUnsigned.message(), "selfupdate: unsigned artifact refused");
  EXPECT_EQ(selfupdate::errNoKeys.message(),
            "selfupdate: empty release keyring \xe2\x80\x94 every artifact refused");
  EXPECT_EQ(selfupdate::errBadSignature.message(),
            "selfupdate: signature does not verify against any release key");
}

// A file that cannot be opened is recorded as a failure and read as an empty string, so each
// caller checks the content before using it.
std::string readTestdata(const std::string& name) {
  // TARNEL_TESTDATA has to be defined as a string literal, as it is joined to "/" by the compiler.
  // Binary mode keeps line ends as they are in the file.
  std::ifstream in(TARNEL_TESTDATA "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Wycheproof's vectors, read with a reader just big enough for this file: every string or
// number value under its key, in document order.
struct Wycheproof {
  int id = 0;
  std::string key, message, signature, result;
};

// One record, cur, is filled as names go by and copied out at each "result". A value stays until
// its name comes again, so a "pk" written once before a group of tests serves them all. This
// relies on "result" coming after the test's other fields; a "sig" after it would land in the next
// record.
std::vector<Wycheproof> readWycheproof(const std::string& json) {
  std::vector<Wycheproof> out;
  Wycheproof cur;
  // Expects i on the opening quote and leaves it just past the closing one. The character after a
  // backslash is taken as it is, so \" yields a quote and \n the letter n.
  auto readString = [&](size_t& i) {
    std::string s;
    for (++i; i < json.size() && json[i] != '"'; ++i) {
      if (json[i] == '\\') ++i;  // escapes only matter to find the closing quote
      s += json[i];
    }
    ++i;
    return s;
  };
  auto skipSpace = [&](size_t& i) {
    while (i < json.size() && std::isspace(static_cast<unsigned char>(json[i]))) ++i;
  };
  for (size_t i = 0; i < json.size();) {
    if (json[i] != '"') {
      ++i;
      continue;
    }
    std::string name = readString(i);
    skipSpace(i);
    // A string with no colon after it is a value in a list, not a name. readString has already
    // moved i past it, so the loop still advances.
    if (i >= json.size() || json[i] != ':') continue;
    ++i;
    skipSpace(i);
    std::string value;
    // An object or a list after the colon gives an empty value and leaves i on its bracket; the
    // outer loop then steps inside and finds the names there.
    if (json[i] == '"') {
      value = readString(i);
    } else {
      while (i < json.size() && std::isdigit(static_cast<unsigned char>(json[i])))
        value += json[i++];
    }
    if (name == "pk") cur.key = value;
    // stoi throws on an empty string, so "tcId" has to be followed by digits or by a string of
    // digits.
    if (name == "tcId") cur.id = std::stoi(value);
    if (name == "msg") cur.message = value;
    if (name == "sig") cur.signature = value;
    if (name == "result") {
      cur.result = value;
      out.push_back(cur);
    }
  }
  return out;
}

// Runs the vectors one by one, each with its own key in a new ring, so the keys also pass through
// the PEM reader. Any disagreement names the vector's tcId.
TEST(Verify, AgreesWithWycheproof) {
  std::vector<Wycheproof> vectors = readWycheproof(readTestdata("wycheproof/ed25519_test.json"));
  ASSERT_EQ(vectors.size(), 151u);  // the file's numberOfTests: the reader missed none
  for (const Wycheproof& v : vectors) {
    Keyring ring = keyringOf({pemOf(v.key)});
    base::Status got = ring.verify(unhex(v.message), unhex(v.signature));
    if (v.result == "valid") {
      EXPECT_TRUE(got) << "tcId " << v.id;
      continue;
    }
    // A result other than "valid" or "invalid" stops the test instead of being counted as a
    // refusal.
    ASSERT_EQ(v.result, "invalid") << "tcId " << v.id;
    ASSERT_FALSE(got) << "tcId " << v.id;
    // An empty signature is unsigned; every other bad one, whatever its length, does not verify.
    const base::Sentinel& want =
        v.signature.empty() ? selfupdate::errUnsigned : selfupdate::errBadSignature;
    EXPECT_EQ(got.error(), want) << "tcId " << v.id << ": " << got.error().message();
  }
}

const std::string testKey = rfc8032[0].key;

std::string repeated(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

// Counts the keys found in texts of many shapes. Blocks that are incomplete or whose body does not
// decode are passed over without an error, and the reader goes on to the next one; a repeated key
// is counted twice.
TEST(NewKeyring, ReadsEveryPublicKeyBlock) {
  std::string key = pemOf(testKey);
  // The begin line with its line end is 27 characters, and the 44 bytes of DER make 60 characters
  // of base64. The last of these is '=', which is why the row with the "!" keeps 59.
  std::string body = key.substr(27, 60);
  struct Case {
    const char* name;
    std::vector<std::string> pems;
    size_t want;
  } cases[] = {
      {"no texts", {}, 0},
      {"text without a block", {"just text\n"}, 0},
      {"comments around", {"# release key\n\n" + key + "\nkept since 2024\n"}, 1},
      {"two identical keys", {key + key}, 2},
      {"one key in each of two texts", {key, pemOf(rfc8032[1].key)}, 2},
      {"CRLF line ends",
       {"-----BEGIN PUBLIC KEY-----\r\n" + body + "\r\n-----END PUBLIC KEY-----\r\n"},
       1},
      {"no final line end", {key.substr(0, key.size() - 1)}, 1},
      {"body split over lines",
       {"-----BEGIN PUBLIC KEY-----\n" + body.substr(0, 30) + "\n" + body.substr(30) +
        "\n-----END PUBLIC KEY-----\n"},
       1},
      {"header lines without a blank line after them",
       {"-----BEGIN PUBLIC KEY-----\nComment: release 2024\nProc-Type: none\n" + body +
        "\n-----END PUBLIC KEY-----\n"},
       1},
      {"body not base64 is skipped",
       {"-----BEGIN PUBLIC KEY-----\n" + body.substr(0, 59) + "!\n-----END PUBLIC KEY-----\n" +
        key},
       1},
      {"body with bad padding is skipped",
       {"-----BEGIN PUBLIC KEY-----\n" + body + "==\n-----END PUBLIC KEY-----\n" + key},
       1},
      {"mismatched end line is skipped",
       {"-----BEGIN CERTIFICATE-----\n" + body + "\n-----END PUBLIC KEY-----\n" + key},
       1},
      {"begin line without end", {key + "-----BEGIN CERTIFICATE-----\n" + body + "\n"}, 1},
      {"begin line whose end line belongs to a later key",
       {"-----BEGIN CERTIFICATE-----\n" + body + "\n" + key},
       1},
      // Each begin line once took a scan of all the text after it.
      {"many begin lines without end, then a key",
       {repeated("-----BEGIN PUBLIC KEY-----\n", 50000) + key},
       1},
      {"begin line not at a line start",
       {"x -----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
       0},
  };
  for (const Case& c : cases) {
    auto ring = newKeyring(c.pems);
    ASSERT_TRUE(ring) << c.name << ": " << ring.error().message();
    // The label matters only for a complete block: the CERTIFICATE rows here lack a matching end
    // line or do not begin a line, so they are no error. RefusesOtherBlocks has the complete ones.
    EXPECT_EQ(ring->size(), c.want) << c.name;
  }
}

// The size alone would not show header text decoded into the key. A signature that verifies shows
// that the 32 bytes came through unchanged.
TEST(NewKeyring, HeaderLinesLeaveTheKeyIntact) {
  std::string pem = pemOf(rfc8032[1].key);
  // Offset 27 is just after the begin line. Here a blank line closes the headers; the table above
  // has the form without one.
  std::string withHeaders = pem.substr(0, 27) + "Comment: release 2024\n\n" + pem.substr(27);
  auto ring = newKeyring({withHeaders});
  ASSERT_TRUE(ring);
  EXPECT_TRUE(ring->verify(unhex(rfc8032[1].message), unhex(rfc8032[1].signature)));
}

TEST(NewKeyring, RefusesOtherBlocks) {
  std::string key = pemOf(testKey);
  // The DER of a good key goes under the wrong labels, so the label is the one thing left to
  // refuse. Case counts: "public key" is not PUBLIC KEY.
  std::string der = ed25519Prefix + unhex(testKey);
  struct Case {
    const char* name;
    std::string pem;
    std::string want;
  } cases[] = {
      {"certificate after a good key", key + block("CERTIFICATE", "\x30\x00"),
       "selfupdate: keyring: unexpected PEM block \"CERTIFICATE\" (want PUBLIC KEY)"},
      {"lower-case label", block("public key", der),
       "selfupdate: keyring: unexpected PEM block \"public key\" (want PUBLIC KEY)"},
      {"RSA PUBLIC KEY label", block("RSA PUBLIC KEY", der),
       "selfupdate: keyring: unexpected PEM block \"RSA PUBLIC KEY\" (want PUBLIC KEY)"},
      {"private key", block("PRIVATE KEY", der),
       "selfupdate: keyring: unexpected PEM block \"PRIVATE KEY\" (want PUBLIC KEY)"},
  };
  for (const Case& c : cases) {
    auto ring = newKeyring({c.pem});
    ASSERT_FALSE(ring) << c.name;
    EXPECT_EQ(ring.error().message(), c.want) << c.name;
  }
  // An error in a later text discards the keys of the earlier ones too.
  EXPECT_FALSE(newKeyring({key, block("CERTIFICATE", "\x30\x00")}));
}

// Each row spoils the DER of a good key inside a proper PUBLIC KEY block, so the PEM reader
// accepts the block and the refusal comes from parsing the key.
TEST(NewKeyring, RefusesKeysThatDoNotParse) {
  std::string key = unhex(testKey);
  const std::string malformed = "malformed public key or unknown algorithm";
  // Used for rows whose structure can be followed but is written in another form, such as a length
  // of 0x2a spelled 81 2a. Trailing data takes precedence: with an indefinite length, two zero
  // bytes end the structure and a third is reported as trailing.
  const std::string notDer = "public key is not in DER form";
  // Rows that add or drop bytes inside the structure adjust the lengths around them, so that the
  // length is not what fails first. The parameters row adds the two bytes 05 00, which turns 0x2a
  // into 0x2c and the algorithm's 0x05 into 0x07.
  struct Case {
    const char* name;
    std::string der;
    std::string want;  // the parser's error
  } cases[] = {
      {"trailing bytes after the structure", ed25519Prefix + key + std::string(2, '\0'),
       "trailing data after the public key"},
      {"long-form length", unhex("30812a300506032b6570032100") + key, notDer},
      {"length with a leading zero byte", unhex("3082002a300506032b6570032100") + key, notDer},
      {"long-form length of the key", unhex("302b300506032b657003812100") + key, notDer},
      {"indefinite length", unhex("3080300506032b6570032100") + key + std::string(2, '\0'), notDer},
      {"indefinite length of the algorithm", unhex("302c308006032b65700000032100") + key, notDer},
      {"unused bits in the key", unhex("302a300506032b6570032101") + key, notDer},
      {"indefinite length and trailing bytes",
       unhex("3080300506032b6570032100") + key + std::string(3, '\0'),
       "trailing data after the public key"},
      {"parameters", unhex("302c300706032b65700500032100") + key, malformed},
      {"31-byte key", unhex("3029300506032b6570032000") + key.substr(0, 31), malformed},
      {"33-byte key", unhex("302b300506032b6570032200") + key + "x", malformed},
      {"unknown algorithm", unhex("3029300406022a03032100") + key, malformed},
      {"object identifier with a leading zero digit", unhex("302b300606042b658070032100") + key,
       malformed},
      {"key in an octet string", unhex("302a300506032b6570042100") + key, malformed},
      {"an element after the key", unhex("302c300506032b6570032100") + key + unhex("0500"),
       malformed},
      {"a set, not a sequence", unhex("312a300506032b6570032100") + key, malformed},
      {"indefinite length without its end", unhex("3080300506032b6570032100") + key, malformed},
      {"truncated", (ed25519Prefix + key).substr(0, 40), malformed},
      {"empty", "", malformed},
  };
  const std::string prefix = "selfupdate: keyring: parse public key: ";
  for (const Case& c : cases) {
    auto ring = newKeyring({block("PUBLIC KEY", c.der)});
    ASSERT_FALSE(ring) << c.name;
    EXPECT_EQ(ring.error().message(), prefix + c.want) << c.name;
    // The parser's error has to be there twice, as the end of the message and as the cause. The
    // check comes before the next line, which reads the cause.
    ASSERT_TRUE(ring.error().cause()) << c.name << ": the parser's error is kept";
    EXPECT_EQ(ring.error().cause().message(), c.want) << c.name;
  }
}

// Keys of other kinds, made by openssl 3.0 (`openssl genpkey`, then `openssl pkey -pubout`).
TEST(NewKeyring, NamesTheKindOfAKeyThatIsNotEd25519) {
  struct Case {
    const char* kind;
    const char* file;
  } cases[] = {
      {"RSA", "rsa.pem"}, {"RSA-PSS", "rsa-pss.pem"}, {"DSA", "dsa.pem"},   {"ECDSA", "ecdsa.pem"},
      {"SM2", "sm2.pem"}, {"X25519", "x25519.pem"},   {"X448", "x448.pem"}, {"Ed448", "ed448.pem"},
      {"DH", "dh.pem"},   {"DH", "dhx.pem"},
  };
  for (const Case& c : cases) {
    // Two files, dh.pem and dhx.pem, are both expected to be called DH.
    std::string pem = readTestdata(std::string("keys/") + c.file);
    // Shows that the file was read and carries the accepted label, so the refusal below is about
    // the kind of key and not about the block.
    ASSERT_TRUE(pem.starts_with("-----BEGIN PUBLIC KEY-----\n")) << c.file << ": " << pem;
    // A good key comes first: one key of another kind refuses the whole list instead of being left
    // out of the ring.
    auto ring = newKeyring({pemOf(testKey), pem});
    ASSERT_FALSE(ring) << c.file;
    EXPECT_EQ(ring.error().message(),
              std::string("selfupdate: keyring: ") + c.kind + " is not an Ed25519 key")
        << c.file;
  }
}

}  // namespace
