// The mistakes publish refuses before it writes anything: names clients cannot use, private
// keys, releases the setup cannot install, keys the setups in the field do not trust, and
// targets that would lose what they serve. After each refusal the tree is byte for byte as it
// was, and nothing was compressed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "release_fixture.h"
#include "support/background.h"
#include "support/files.h"
#include "support/process.h"
#include "support/wait.h"
#include "tool_harness.h"

namespace {

using ::testing::HasSubstr;
using testsupport::Ran;
using testsupport::readFile;
using testsupport::writeFile;
using tooltest::release;

namespace fs = std::filesystem;

// Gives publish input it must turn down and matches the message of each refusal, mostly from
// tables whose rows a loop passes to refused as lambdas. Where an option lifts a refusal, the test
// often repeats the publish with that option and checks what the tool then reports. Several
// refusals depend on what a target already names or who signed it, so the publishes before them
// set the scene and their order matters. The last test stops a running publish instead of having
// it refused.
class PublishRefusals : public tooltest::ReleaseFixture {
 protected:
  std::vector<std::string> paths(const std::vector<std::string>& rel) {
    std::vector<std::string> out;
    for (const std::string& f : rel) out.push_back(s.path(f));
    return out;
  }
};

TEST_F(PublishRefusals, NamesThatClientsCannotFetchOrStore) {
  for (const char* name : {"other/install.ps1", "manifest.json", "manifest.json.sig", "a\\b", "aux",
                           "nul", "x:stream", "Install.PS1", "agent.msi.zst", "a b.txt", "a#b",
                           "a?b", "a%20b", "caf\xc3\xa9", "tab\tname", "notes\x01", "trailing."}) {
    // Each odd name gets a real file, so that a refusal comes from the name and not from a missing
    // file. The file in odd/other exists to give a second install.ps1.
    writeFile(s.path(std::string("odd/") + name), "x");
  }
  // The files are relative to the scratch folder and go through paths below; says is a piece of
  // the expected message. Clashes are judged by the name as served: agent.msi given with --zstd
  // becomes agent.msi.zst and meets the file of that name, and Install.PS1 meets install.ps1
  // because case does not count. The mode 0855 fails because 8 is no octal digit.
  struct Case {
    std::string version, target;
    std::vector<std::string> extra, files;
    std::string says;
  } cases[] = {
      {"1.4/2", "stable", {}, {"build/install.ps1"}, "bad version name \"1.4/2\""},
      {".1", "stable", {}, {"build/install.ps1"}, "bad version name \".1\""},
      {"1.4.2", "st able", {}, {"build/install.ps1"}, "bad target name \"st able\""},
      {"1.4.2", "stable", {}, {"odd/manifest.json"}, "\"manifest.json\""},
      {"1.4.2", "stable", {}, {"odd/manifest.json.sig"}, "\"manifest.json.sig\""},
      {"1.4.2", "stable", {}, {"odd/a\\b"}, "holds a path separator"},
      {"1.4.2", "stable", {}, {"odd/"}, "is empty"},
      {"1.4.2", "stable", {}, {"odd/aux"}, "\"aux\" (of"},
      {"1.4.2", "stable", {}, {"odd/nul"}, "\"nul\" (of"},
      {"1.4.2", "stable", {}, {"odd/x:stream"}, "\"x:stream\" (of"},
      {"1.4.2", "stable", {}, {"odd/a b.txt"}, "holds \" \", which a client cannot put into a URL"},
      {"1.4.2", "stable", {}, {"odd/a#b"}, "holds \"#\", which a client cannot put into a URL"},
      {"1.4.2", "stable", {}, {"odd/a?b"}, "holds \"?\", which a client cannot put into a URL"},
      {"1.4.2", "stable", {}, {"odd/a%20b"}, "holds \"%\", which a client cannot put into a URL"},
      {"1.4.2", "stable", {}, {"odd/caf\xc3\xa9"}, "which a client cannot put into a URL"},
      {"1.4.2", "stable", {}, {"odd/tab\tname"}, "holds a control character (0x09)"},
      {"1.4.2", "stable", {}, {"odd/notes\x01"}, "holds a control character (0x01)"},
      {"1.4.2", "stable", {}, {"odd/trailing."}, "ends with \".\", which Windows drops"},
      {"1.4.2",
       "stable",
       {},
       {"build/install.ps1", "odd/other/install.ps1"},
       "would both be \"install.ps1\""},
      {"1.4.2",
       "stable",
       {},
       {"build/install.ps1", "odd/Install.PS1"},
       "would both be \"Install.PS1\""},
      {"1.4.2",
       "stable",
       {"--zstd", "agent.msi"},
       {"build/agent.msi", "odd/agent.msi.zst"},
       "would both be \"agent.msi.zst\""},
      {"1.4.2", "stable", {"--zstd", "setup.exe"}, {"build/agent.msi"}, "--zstd \"setup.exe\""},
      {"1.4.2", "stable", {"--mode", "install.ps1=0855"}, {"build/install.ps1"}, "NAME=OCTAL"},
      {"1.4.2", "stable", {}, {"build/install.ps1", "build/missing.msi"}, "missing.msi"},
  };
  for (const Case& c : cases) {
    refused([&] { return publish(c.version, c.target, c.extra, paths(c.files)); }, c.says);
  }
}

// The filler in data.bin is 262139 bytes and a newline, so the key text starts at byte 262140,
// four bytes before the first read ends at 262144. A scan that looked at each read by itself would
// miss the begin line.
TEST_F(PublishRefusals, PrivateKeysWhereverTheySit) {
  writeFile(s.path("build/conf/agent.pem"), "settings\n" + tooltest::privateKeyPem());
  // The block's begin line straddles two of the tool's 256 KiB reads.
  writeFile(s.path("build/data.bin"),
            std::string(256 * 1024 - 5, 'x') + "\n" + tooltest::privateKeyPem());
  // The first case is refused for its file name; the other two have harmless names and are refused
  // for their content.
  struct Case {
    std::vector<std::string> files;
    std::string says;
  } cases[] = {
      {{"build/install.ps1", "keys/release.key"},
       "is named release.key, as keygen names the private key: a private key stays in its key "
       "folder"},
      {{"build/install.ps1", "build/conf/agent.pem"}, "agent.pem\" holds a PEM private key block"},
      {{"build/install.ps1", "build/data.bin"}, "data.bin\" holds a PEM private key block"},
  };
  for (const Case& c : cases) {
    refused([&] { return publish("1.4.2", "stable", {}, paths(c.files)); }, c.says);
  }
}

TEST_F(PublishRefusals, AKeyBlockOnlyInTheFileNamedAsAllowed) {
  // A TLS library embeds its self-test key; the key sits 4 KiB into the file.
  std::string library = std::string(4096, '\x7f') + tooltest::privateKeyPem() + "ELF tail";
  writeFile(s.path("build/libtls.so"), library);
  // This file stays out of the list files below and joins just the release that tests how far the
  // allowance reaches.
  writeFile(s.path("build/notes.txt"), "about\n" + tooltest::privateKeyPem());
  std::vector<std::string> files = paths({"build/install.ps1", "build/libtls.so"});
  refused([&] { return publish("1.4.2", "stable", {}, files); },
          "\"" + s.path("build/libtls.so") +
              "\" holds a PEM private key block (\"PRIVATE KEY\" at byte 4096): a private key "
              "stays in its key folder; only its public half, keyring.pem, goes into setups and "
              "releases; a file that carries a key by design, such as a library's self-test key, "
              "goes through with --allow-key-material libtls.so");
  // The allowance covers the file it names, not another one in the same release.
  refused(
      [&] {
        return publish("1.4.2", "stable", {"--allow-key-material", "libtls.so"},
                       paths({"build/install.ps1", "build/libtls.so", "build/notes.txt"}));
      },
      "notes.txt\" holds a PEM private key block");
  // An allowance that matches no file is an error, so a mistyped name does not pass unnoticed.
  refused(
      [&] {
        return publish("1.4.2", "stable", {"--allow-key-material", "libssl.so"}, files);
      },
      "--allow-key-material \"libssl.so\": no FILE has that name");

  Ran r = publish("1.4.2", "stable", {"--allow-key-material", "libtls.so"}, files);
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("--allow-key-material: libtls.so holds a PEM private key block "
                                  "(\"PRIVATE KEY\" at byte 4096); published all the same"));
  EXPECT_THAT(r.output, HasSubstr("published tarnel windows-amd64 1.4.2 to stable: 2 artifacts, "));
  EXPECT_THAT(r.output, HasSubstr(", with a private key block allowed in libtls.so\n"));
  // The allowance lets the file through unchanged: the served copy equals the input byte for byte,
  // key included.
  EXPECT_EQ(readFile(s.path("site/tarnel/1.4.2/windows-amd64/libtls.so")), library);

  // By the path as given, compressed, and reported to CI as fields.
  r = publish("1.4.3", "stable",
              {"--json", "--zstd", "libtls.so", "--allow-key-material", s.path("build/libtls.so")},
              files);
  ASSERT_EQ(r.code, 0) << r.output;
  boost::json::value allowed = boost::json::parse(r.output).at("allowed_key_material");
  // The name is the served one, with .zst, while the offset counts in the file as given: 4096
  // filler bytes come before the key, compressed or not. Both sides are parsed values, so the
  // order of the fields does not matter.
  EXPECT_EQ(allowed, boost::json::parse("[{\"name\": \"libtls.so.zst\", \"file\": \"" +
                                        s.path("build/libtls.so") +
                                        "\", \"label\": \"PRIVATE KEY\", \"offset\": 4096}]"));
}

TEST_F(PublishRefusals, ReleasesTheSetupCannotInstall) {
  // These two publishes prepare the name clashes in the table: 1.4.1 becomes a published version
  // and 9.9.9 a target. Versions and targets are folders side by side under site/tarnel, so one
  // name cannot serve as both.
  ASSERT_EQ(publish("1.4.1", "beta").code, 0);
  ASSERT_EQ(publish("1.4.1", "9.9.9").code, 0);
  // The size is 8 GiB plus one byte, the smallest that is over the limit. truncate only sets the
  // length, so on file systems with sparse files it takes hardly any disk space.
  ASSERT_EQ(testsupport::shell("truncate -s 8589934593 '" + s.path("build/huge.bin") + "'"), 0);
  // Names as long as file systems allow, enough of them for a manifest over 1 MiB.
  std::vector<std::string> many{s.path("build/install.ps1")};
  // The number in front keeps the names apart, and with at most 4 digits and 240 letters they stay
  // under the usual limit of 255 bytes. The letters alone make 2800 * 240 = 672000 bytes; an entry
  // needs about 375 bytes to pass 1048576 in total, and the other fields, such as the hash, supply
  // the rest.
  for (int i = 0; i < 2800; i++) {
    std::string name = std::to_string(i) + std::string(240, 'n');
    writeFile(s.path("many/" + name), "x");
    many.push_back(s.path("many/" + name));
  }
  // Here files holds full paths already, unlike the table of odd names, so the loop passes them on
  // as they are.
  struct Case {
    std::string version, target;
    std::vector<std::string> extra, files;
    std::string says;
  } cases[] = {
      {"1.4.2", "stable", {}, paths({"build/agent.msi"}), "the release has no install.ps1"},
      {"1.4.2",
       "stable",
       {"--zstd", "install.ps1"},
       builds(),
       "--zstd install.ps1: setups fetch exactly install.ps1, so it is served uncompressed"},
      {"1.4.2",
       "stable",
       {},
       paths({"build/install.ps1", "build/huge.bin"}),
       "huge.bin is 8589934593 bytes; setups take artifacts of at most 8589934592 bytes"},
      {"1.4.2", "stable", {}, many, "setups take at most 1048576"},
      {"9.9.9", "stable", {}, builds(), "version \"9.9.9\" is the name of a target"},
      {"1.4.2", "1.4.2", {}, builds(), "version and target are both \"1.4.2\""},
      {"1.4.2", "1.4.1", {}, builds(), "target \"1.4.1\" is the name of a published version"},
  };
  for (const Case& c : cases) {
    refused([&] { return publish(c.version, c.target, c.extra, c.files); }, c.says);
  }
}

TEST_F(PublishRefusals, KeysTheSetupsInTheFieldDoNotTrust) {
  ASSERT_EQ(release({"keygen", s.path("other")}).code, 0);
  // The file has the private key's name but a keyring's content, so the refusal has to come from
  // reading it.
  writeFile(s.path("public/release.key"), readFile(s.path("keys/keyring.pem")));
  refused([&] { return publish("1.4.2", "stable", {}, {}, "public", "keys"); },
          "release.key holds a public key (a keyring); signing takes the private key");
  // The key must sign under the keyring given.
  refused([&] { return publish("1.4.2", "stable", {}, {}, "other", "keys"); },
          "is not in " + s.path("keys/keyring.pem"));
  // A target signed by a key the keyring does not hold: setups in the field trust that one.
  ASSERT_EQ(publish("1.4.1", "stable", {}, {}, "other", "other").code, 0);
  // The expected messages quote the key as the tool prints it, so its name is read from the tool's
  // own listing.
  Ran listed = release({"keyring", "list", s.path("other/keyring.pem")});
  // Takes the first line without its first three characters. For "ab cdef" and a newline, find
  // gives 7, the count is 7 - 3 = 4, and the result is "cdef".
  std::string otherKey = listed.output.substr(3, listed.output.find('\n') - 3);
  refused([&] { return publish("1.4.2", "stable"); }, "stable's manifest is signed by " + otherKey +
                                                          ", and it does not verify under " +
                                                          s.path("keys/keyring.pem"));

  // The same publish goes through once the change of key is asked for.
  Ran moved = publish("1.4.2", "stable", {"--allow-new-key"});
  ASSERT_EQ(moved.code, 0) << moved.output;
  EXPECT_THAT(moved.output, HasSubstr("--allow-new-key: setups that trust only " + otherKey +
                                      " refuse this release and every later one"));
  // The target has changed hands: its manifest now verifies under the keyring in keys and no
  // longer under the one in other.
  EXPECT_TRUE(check("stable"));
  EXPECT_FALSE(check("stable", "other"));
}

TEST_F(PublishRefusals, WhatWouldBreakWhatTheTargetServes) {
  ASSERT_EQ(publish("1.4.2", "stable", {"--zstd", "agent.msi"}).code, 0);
  refused(
      [&] {
        return publish("1.4.1", "stable", {"--zstd", "agent.msi"});
      },
      "1.4.1 is older than 1.4.2, which stable names now: give --allow-downgrade");
  // 1.4.3 is newer than 1.4.2, so the version order has no objection and the missing agent.msi is
  // what stops it. The message names agent.msi although it is served as agent.msi.zst.
  refused([&] { return publish("1.4.3", "stable", {}, paths({"build/install.ps1"})); },
          "stable lists agent.msi now, which 1.4.3 lacks");
  // The same version again, the other way round, would serve agent.msi twice.
  refused([&] { return publish("1.4.2", "beta"); },
          "serves agent.msi.zst already; publishing agent.msi uncompressed would leave two copies "
          "of it in the version: give --zstd agent.msi as before");

  Ran down = publish("1.4.1", "stable", {"--zstd", "agent.msi", "--allow-downgrade"});
  ASSERT_EQ(down.code, 0) << down.output;
  EXPECT_THAT(down.output, HasSubstr("--allow-downgrade: stable goes back from 1.4.2 to 1.4.1"));
  // stable names 1.4.1 after the step above, so 1.4.3 is a step forward and needs just
  // --allow-removal.
  Ran dropped = publish("1.4.3", "stable", {"--allow-removal"}, paths({"build/install.ps1"}));
  ASSERT_EQ(dropped.code, 0) << dropped.output;
  EXPECT_THAT(dropped.output, HasSubstr("--allow-removal: stable no longer lists agent.msi"));
  EXPECT_THAT(dropped.output, HasSubstr("  removed   agent.msi"));
  EXPECT_EQ(check("stable")->artifacts.size(), 1u);
}

TEST_F(PublishRefusals, VersionNamesThatAreNotVersions) {
  // Among these are leading zeros, in the core and in a numeric pre-release part, empty
  // pre-release parts and a character outside letters, digits and hyphen. The last has a 20-digit
  // major number, larger than 18446744073709551615, the most that 64 bits hold.
  for (const char* name : {"1.4", "v1.4.2", "latest", "1.4.2.1", "01.4.2", "1.04.2", "1.4.2-01",
                           "1.4.2-", "1.4.2-rc..1", "1.4.2-rc_1", "99999999999999999999.0.0"}) {
    refused([&] { return publish(name, "stable"); },
            "bad version name \"" + std::string(name) +
                "\": use a Semantic Versioning version, such as \"1.4.2\" or \"1.5.0-rc.1\"");
  }
}

// Each case points a target of its own at `from`, then at `to`.
TEST_F(PublishRefusals, VersionsOrderedAsSemanticVersioningOrdersThem) {
  // older says whether to comes before from, in which case the second publish must be refused.
  // Equal versions are not older, so publishing 1.0.0 again to the same target goes through.
  struct Case {
    std::string from, to;
    bool older;
  } cases[] = {
      {"1.4.0", "1.4.0-rc1", true},  // a pre-release comes before its release
      {"1.10.0", "1.9.0", true},
      {"1.9.0", "1.10.0", false},
      {"1.0.0-rc.1", "1.0.0", false},
      {"1.0.0-alpha.1", "1.0.0-alpha", true},
      {"1.0.0-alpha", "1.0.0-alpha.1", false},
      {"1.0.0-alpha.beta", "1.0.0-beta", false},
      {"1.0.0-beta.11", "1.0.0-beta.2", true},  // numeric identifiers compare as numbers
      {"1.0.0-beta.2", "1.0.0-beta.11", false},
      {"1.0.0-rc.1", "1.0.0-1", true},  // and come before alphanumeric ones
      {"1.0.0", "1.0.0", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new target per case keeps the cases apart, because the order is checked against what the
    // target names. The versions themselves are shared: 1.10.0 is published in the second case and
    // again in the third.
    std::string target = "t" + std::to_string(n++);
    ASSERT_EQ(publish(c.from, target).code, 0) << c.from;
    if (c.older) {
      refused([&] { return publish(c.to, target); },
              c.to + " is older than " + c.from + ", which " + target + " names now");
    } else {
      Ran moved = publish(c.to, target);
      // EXPECT instead of ASSERT lets the remaining cases run after one fails, and the message
      // says which pair it was.
      EXPECT_EQ(moved.code, 0) << c.from << " -> " << c.to << "\n" << moved.output;
    }
  }
}

// A target published before versions were checked may name anything: nothing is newer than that.
TEST_F(PublishRefusals, ATargetNamingNoVersion) {
  ASSERT_EQ(publish("1.4.2", "stable").code, 0);
  std::string manifest = s.path("site/tarnel/stable/windows-amd64/manifest.json");
  std::string text = readFile(manifest);
  // The 7 is the length of "1.4.2" with its two quotes. If the text were not found, replace would
  // throw, so the test cannot go on with an unedited manifest.
  text.replace(text.find("\"1.4.2\""), 7, "\"latest\"");
  writeFile(manifest, text);
  // The edit breaks the old signature. Without a new one publish would meet a manifest that does
  // not verify, not one that names an odd version.
  ASSERT_EQ(release({"sign", s.path("keys/release.key"), manifest}).code, 0);
  ASSERT_EQ(check("stable")->version, "latest");
  refused([&] { return publish("1.5.0", "stable"); },
          "stable names \"latest\" now, which is not a Semantic Versioning version, such as "
          "\"1.4.2\" or \"1.5.0-rc.1\", so 1.5.0 cannot be told newer: give --allow-downgrade");
  // The option covers this case too, but the message says "goes from" and not "goes back from",
  // since no order between the two is known.
  Ran moved = publish("1.5.0", "stable", {"--allow-downgrade"});
  ASSERT_EQ(moved.code, 0) << moved.output;
  EXPECT_THAT(moved.output, HasSubstr("--allow-downgrade: stable goes from latest to 1.5.0"));
}

TEST_F(PublishRefusals, StagingInsideTheServedTree) {
  // Files still being made in a staging folder there would be within reach of clients.
  refused(
      [&] {
        return publish("1.4.2", "stable", {"--staging", s.path("site/tmp")});
      },
      "lies inside " + s.path("site") + ", which the server serves");
}

TEST_F(PublishRefusals, AKilledPublishLeavesTheTreeAsItWas) {
  ASSERT_EQ(publish("1.4.1", "stable", {"--zstd", "agent.msi"}).code, 0);
  // Enough data that compressing it at the highest level takes seconds.
  std::string big;
  // The unsigned product wraps at 2^32, so the numbers jump about: i = 1 gives 2654435761 and i =
  // 2 gives 1013904226. That leaves the compressor few long repeats to shorten its work. The loop
  // ends once the text reaches 32 MiB.
  for (uint32_t i = 0; big.size() < (32u << 20); i++) {
    big += std::to_string(i * 2654435761u) + (i % 7 == 0 ? "\n" : " ");
  }
  writeFile(s.path("build/agent.msi"), big);
  tooltest::Tree before = tooltest::snapshot(s.path("site"));
  // exec puts the tool in the shell's place, so that stopping the background process stops the
  // tool and not just sh.
  std::string command = "exec '" + tooltest::tool + "' publish --chain tarnel --platform " +
                        "windows-amd64 --version 1.4.2 --target stable --key '" +
                        s.path("keys/release.key") + "' --keyring '" + s.path("keys/keyring.pem") +
                        "' --out '" + s.path("site") + "' --zstd agent.msi --zstd-level 19 '" +
                        s.path("build/install.ps1") + "' '" + s.path("build/agent.msi") + "'";
  testsupport::Background running({"sh", "-c", command}, s.path("publish.log"));
  // Stop it, with a signal it does not handle, once it compresses into the staging folder.
  ASSERT_TRUE(testsupport::eventually([&] {
    // With an error code, a folder that cannot be opened or a check that fails counts as not there
    // yet instead of throwing, and the next poll tries again.
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(s.path(), ec)) {
      if (e.path().filename().string().starts_with(".tarnel-publish-") &&
          fs::exists(e.path() / "agent.msi.zst", ec)) {
        return true;
      }
    }
    return false;
  })) << readFile(s.path("publish.log"));
  // The process must be gone before the snapshot is taken, or it could still write to the tree
  // afterwards.
  running.stop();
  EXPECT_EQ(tooltest::snapshot(s.path("site")), before);
  // Beyond equal bytes, the target still passes the manifest check and names the version from
  // before.
  EXPECT_EQ(check("stable")->version, "1.4.1");
}

}  // namespace
