// The Windows program, packed as a release engineer packs it, installing silently under Wine:
// from what it carries, and (in a build whose release server is on loopback) from a release
// server with a test certificate authority.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <set>

#include "agent/base/ascii.h"
#include "support/connect_proxy.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/zip_builder.h"
#include "wine/wine.h"

namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::shell;
using wine::lines;

const std::string setupExe = TARNEL_WINDOWS_BUILD_DIR "/tarnel-setup.exe";
const std::string releaseTool = TARNEL_TOOLS_DIR "/tarnel-release";
const std::string serverScript = TARNEL_SOURCE_DIR "/scripts/loopback-https.sh";
const std::string releaseBase = TARNEL_RELEASE_BASE_URL;

// Gate is a file that a held stand-in waits for. It opens when it goes at the latest, so that a
// failed test never leaves a setup waiting: declared after the run's future, it goes first.
class Gate {
 public:
  explicit Gate(std::string path) : path_(std::move(path)) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() { open(); }

  void open() const {
    if (!fs::exists(path_)) testsupport::writeFile(path_, "");
  }

 private:
  std::string path_;
};

// lower is `text` in ASCII lower case, as Windows compares environment names.
std::string lower(std::string text) {
  for (char& c : text) c = base::asciiLower(c);
  return text;
}

class WineInstall : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(record());
    fs::create_directories(temp());
  }

  std::string record() const { return scratch.path("record"); }
  // temp is the run's temporary directory, with a space so that quoting mistakes show.
  std::string temp() const { return scratch.path("temp dir"); }
  std::string log() const { return testsupport::readFileIfAny(temp() + "/tarnel-setup.log"); }
  void clearTemp() const {
    fs::remove_all(temp());
    fs::create_directories(temp());
  }

  // pack makes a setup of the Windows program whose payload holds `files` (name → content).
  std::string pack(const std::map<std::string, std::string>& files) {
    return wine::pack(scratch.path("payload-" + std::to_string(++packed)), files);
  }

  // install runs a setup with `args`, its stand-ins recording into record().
  wine::Outcome install(const std::string& exe, const std::vector<std::string>& args = {"/S"},
                        std::vector<std::string> env = {}) {
    for (const auto& e : fs::directory_iterator(record())) fs::remove(e.path());
    env.push_back("TARNEL_FAKE_RECORD=" + wine::windowsPath(record()));
    return w.run(exe, {.args = args, .env = env, .tempDir = temp()});
  }

  // installAsync starts install(exe, args, env) and returns its outcome to come.
  std::future<wine::Outcome> installAsync(const std::string& exe, std::vector<std::string> env) {
    return std::async(std::launch::async, [this, exe, env] { return install(exe, {"/S"}, env); });
  }

  std::string recorded(const std::string& what) const {
    return testsupport::readFileIfAny(record() + "/" + what);
  }

  // scriptStarted waits until the stand-in for PowerShell has recorded its arguments, and
  // returns the unpack directory (a Windows path) that the script lies in.
  std::string scriptStarted() const {
    std::vector<std::string> args;
    bool started = testsupport::eventually([&] {
      args = lines(recorded("powershell.args"));
      return args.size() == 6;
    });
    EXPECT_TRUE(started) << "PowerShell was never started";
    if (!started) return "";
    return args[4].substr(0, args[4].size() - std::string("\\install.ps1").size());
  }

  // lastLine is the log's last line: a run that dies in Wine can still report exit code 0.
  std::string lastLine() const {
    std::vector<std::string> logged = lines(log());
    while (!logged.empty() && logged.back().empty()) logged.pop_back();
    return logged.empty() ? "" : logged.back();
  }

  // leftovers lists what the runs left in the temporary directory besides the log.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(temp())) {
      if (e.path().filename() != "tarnel-setup.log") left.push_back(e.path().filename());
    }
    return left;
  }

  const wine::Prefix& w = wine::Prefix::shared();
  testsupport::TempDir scratch{"tarnel-wine-"};
  int packed = 0;
};

// Windows loads a DLL that is not one of its known DLLs from the program's own folder first,
// where a downloaded setup sits beside whatever else was downloaded: the program imports only
// known DLLs and loads any other from the system folder itself.
TEST(WindowsImage, ImportsOnlyKnownDlls) {
  const std::set<std::string> knownDlls{
      "advapi32.dll", "clbcatq.dll",  "combase.dll",  "comdlg32.dll", "coml2.dll",    "gdi32.dll",
      "gdiplus.dll",  "imagehlp.dll", "imm32.dll",    "kernel32.dll", "msctf.dll",    "msvcrt.dll",
      "normaliz.dll", "nsi.dll",      "ntdll.dll",    "ole32.dll",    "oleaut32.dll", "psapi.dll",
      "rpcrt4.dll",   "sechost.dll",  "setupapi.dll", "shcore.dll",   "shell32.dll",  "shlwapi.dll",
      "user32.dll",   "wldap32.dll",  "ws2_32.dll"};
  testsupport::Ran dump =
      testsupport::shellOutput("x86_64-w64-mingw32-objdump -p '" + setupExe + "'");
  ASSERT_EQ(dump.code, 0) << dump.output;
  std::vector<std::string> imported;
  const std::string label = "DLL Name: ";
  for (const std::string& line : lines(dump.output)) {
    size_t at = line.find(label);
    if (at == std::string::npos) continue;
    std::string name = line.substr(at + label.size());
    for (char& c : name) c = base::asciiLower(c);
    imported.push_back(name);
  }
  EXPECT_THAT(imported, testing::Contains("kernel32.dll"));
  for (const std::string& name : imported) {
    EXPECT_TRUE(knownDlls.contains(name)) << name << " is imported but is not a known DLL";
  }
}

TEST_F(WineInstall, InstallsWhatItCarriesAndPassesTheScriptsWholeCodeOn) {
  for (uint32_t code : {0u, 3010u, 1u, 4294967295u}) {
    std::string exe = pack({{"install.ps1", "echo tarnel test: installing\ntype agent.txt\nexit " +
                                                std::to_string(code) + "\n"},
                            {"agent.txt", "the agent's bytes"}});
    wine::Outcome o = install(exe);
    EXPECT_EQ(o.code, code) << o.output;
    EXPECT_THAT(lines(log()), ElementsAre("tarnel: unpacking the install ...",
                                          "tarnel test: installing", "the agent's bytes"));
    std::vector<std::string> args = lines(recorded("powershell.args"));
    ASSERT_EQ(args.size(), 6u) << recorded("powershell.args");
    EXPECT_THAT(std::vector<std::string>(args.begin(), args.begin() + 4),
                ElementsAre("-NoProfile", "-ExecutionPolicy", "Bypass", "-File"));
    EXPECT_THAT(args[4], testing::StartsWith(wine::windowsPath(temp()) + "\\tarnel-setup-"));
    EXPECT_THAT(args[4], testing::EndsWith("\\install.ps1"));
    EXPECT_EQ(args[5], "-NoRestart");
    std::string unpacked = args[4].substr(0, args[4].size() - std::string("\\install.ps1").size());
    EXPECT_THAT(recorded("powershell.env"), HasSubstr("\nTARNEL_ARTIFACTS=" + unpacked + "\n"));
    EXPECT_THAT(leftovers(), ElementsAre()) << "the unpack directory goes on every way out";
  }
}

// The refusals of other arguments show a message box: the window tests show and dismiss them on
// the test display, since a window made here, without one, would depend on the state of the
// prefix's desktop.
TEST_F(WineInstall, EveryFormOfSilentInstallsSilently) {
  std::string exe = pack({{"install.ps1", "echo installed\nexit 0\n"}});
  EXPECT_EQ(install(exe, {"/s", "/S", "/\u017f"}).code, 0u);  // long s folds to s
  EXPECT_THAT(lines(log()), ElementsAre("tarnel: unpacking the install ...", "installed"));
}

TEST_F(WineInstall, RefusesAHostileEntryNameWithNothingWrittenOutside) {
  // A payload that pack would refuse, appended as anyone could.
  std::string zip = scratch.path("hostile.zip");
  for (std::string name : {"..\\escaped.txt", "../escaped.txt", "C:escaped.txt", "nul.txt"}) {
    testsupport::writeFile(zip, testsupport::makeZip({{.name = "install.ps1", .data = "exit 0\n"},
                                                      {.name = name, .data = "escaped"}}));
    std::string exe = scratch.path("hostile.exe");
    ASSERT_EQ(shell("cat '" + setupExe + "' '" + zip + "' > '" + exe + "'"), 0);
    clearTemp();
    wine::Outcome o = install(exe);
    EXPECT_EQ(o.code, 1u) << name;
    EXPECT_THAT(log(), HasSubstr("tarnel: ERROR: the payload's \"")) << name;
    EXPECT_FALSE(fs::exists(scratch.path("escaped.txt"))) << name;
    EXPECT_EQ(recorded("powershell.args"), "") << "no script ran for " << name;
    EXPECT_THAT(leftovers(), ElementsAre()) << name;
  }
}

TEST_F(WineInstall, AStandardUsersRunRelaunchesOnceAndACopyStillNotElevatedSaysWhy) {
  std::string exe = pack({{"install.ps1", "exit 0\n"}});
  // Wine's runas starts the copy with the same limited token: the copy, started by this same
  // program and still not elevated, asks no more, says why in its log and ends with 1, which
  // the first passes on. A mark that the user's environment carries changes nothing of that.
  for (std::vector<std::string> env : {std::vector<std::string>{}, {"TARNEL_SETUP_RELAUNCHED=1"}}) {
    std::string mark = env.empty() ? "no mark" : env[0];
    clearTemp();
    env.push_back("WINEDEBUG=trace+exec");
    wine::Outcome o = w.run(exe, {.args = {"/S"}, .env = env, .tempDir = temp(), .limited = true});
    EXPECT_EQ(o.code, 1u) << mark;
    std::vector<std::string> launches;
    for (const std::string& line : lines(o.output)) {
      if (line.find("SHELL_execute mask=") != std::string::npos) launches.push_back(line);
    }
    ASSERT_EQ(launches.size(), 1u) << mark << ": " << o.output;
    EXPECT_THAT(launches[0], HasSubstr("mask=0x00000140"));
    EXPECT_THAT(launches[0], HasSubstr("verb=L\"runas\""));
    EXPECT_THAT(launches[0], HasSubstr("parm=L\"/S\""));
    EXPECT_THAT(lines(log()),
                ElementsAre("tarnel: ERROR: Windows started Tarnel Setup again without "
                            "administrator rights. It installs only with them: sign in as an "
                            "administrator, or ask one to run it."))
        << mark;
  }
}

// The user owns the temporary directory, so another of their programs may rename the unpack
// directory away and put one of its own in its place at any moment. Between the unpacking and
// the script's start, the moment that matters most, Windows refuses the rename and the carried
// script is the one that runs.
TEST_F(WineInstall, AnotherProgramCannotSwapTheUnpackDirectoryBeforeTheScriptStarts) {
  std::string exe = pack({{"install.ps1", "echo tarnel test: the carried script ran\nexit 0\n"}});
  std::string held = scratch.path("held");
  auto running = installAsync(exe, {"TARNEL_FAKE_HOLD=" + wine::windowsPath(held)});
  Gate gate(held);
  std::string unpacked = scriptStarted();
  ASSERT_NE(unpacked, "");
  testsupport::Ran moved = w.tool("cmd", {"/c", "move", unpacked, unpacked + "-moved"});
  bool swapped = fs::exists(wine::linuxPath(unpacked) + "-moved");
  if (swapped) {
    testsupport::writeFile(wine::linuxPath(unpacked) + "/install.ps1",
                           "echo tarnel test: the substitute ran\nexit 0\n");
  }
  gate.open();
  wine::Outcome o = running.get();
  EXPECT_FALSE(swapped) << moved.output;
  EXPECT_EQ(o.code, 0u) << o.output;
  EXPECT_THAT(lines(log()), ElementsAre("tarnel: unpacking the install ...",
                                        "tarnel test: the carried script ran"));
  EXPECT_THAT(leftovers(), ElementsAre());
}

// Cleanup runs with administrator rights in a directory where others may have put links (under
// Wine any program may; on Windows the script itself might): a link goes as a link, and nothing
// it names outside the directory is touched, whatever kind it is.
TEST_F(WineInstall, CleanupNeverRemovesWhatALinkInTheUnpackDirectoryNames) {
  std::string exe = pack({{"install.ps1", "echo tarnel test: the script ran\nexit 0\n"},
                          {"agent.txt", "the agent's bytes"},
                          {"tools/helper.txt", "a helper"},
                          {"more/helper.txt", "another helper"}});
  std::string outside = scratch.path("outside");
  testsupport::writeFile(outside + "/victim.txt", "the victim's bytes");
  testsupport::writeFile(outside + "/full/kept.txt", "kept");
  fs::create_directories(outside + "/empty");
  std::string held = scratch.path("held");
  auto running = installAsync(exe, {"TARNEL_FAKE_HOLD=" + wine::windowsPath(held)});
  Gate gate(held);
  std::string unpacked = wine::linuxPath(scriptStarted());
  ASSERT_NE(unpacked, "");
  struct Link {
    std::string name, target;
  } links[] = {{"agent.txt", outside + "/victim.txt"},
               {"tools", outside + "/empty"},
               {"more", outside + "/full"}};
  for (const Link& l : links) {
    fs::remove_all(unpacked + "/" + l.name);
    fs::create_symlink(l.target, unpacked + "/" + l.name);
  }
  gate.open();
  wine::Outcome o = running.get();
  EXPECT_EQ(o.code, 0u) << o.output;
  EXPECT_EQ(lastLine(), "tarnel test: the script ran");
  EXPECT_EQ(testsupport::readFileIfAny(outside + "/victim.txt"), "the victim's bytes");
  EXPECT_TRUE(fs::is_directory(outside + "/empty"));
  EXPECT_EQ(testsupport::readFileIfAny(outside + "/full/kept.txt"), "kept");
  EXPECT_FALSE(fs::exists(unpacked + "/install.ps1")) << "the rest is removed";
}

// Wine opens a Unix link at the log's name as the file it names, where Windows opens the link
// itself and the setup refuses it. Where the opened file lies is checked, so the setup refuses
// on both, and writes nothing through the link: not even a new file where it points nowhere.
TEST_F(WineInstall, RefusesALinkAtTheLogsName) {
  std::string exe = pack({{"install.ps1", "exit 0\n"}});
  std::string victim = scratch.path("victim.txt");
  std::string nowhere = scratch.path("nowhere.txt");
  testsupport::writeFile(victim, "the victim's bytes");
  for (const std::string& target : {victim, nowhere}) {
    clearTemp();
    fs::create_symlink(target, temp() + "/tarnel-setup.log");
    EXPECT_EQ(install(exe).code, 1u) << target;
    EXPECT_EQ(recorded("powershell.args"), "") << "nothing installs without its log: " << target;
  }
  EXPECT_EQ(testsupport::readFile(victim), "the victim's bytes");
  EXPECT_FALSE(fs::exists(nowhere));
}

// A setup kept deep in folders still finds its own file. Windows starts a program whose path
// is up to 259 characters long, and the kernel's name of the file (\Device\HarddiskVolume3\...
// on Windows, \??\Z:\... under Wine) is longer still: longer than MAX_PATH.
TEST_F(WineInstall, RunsFromAPathOfTheLongestThatWindowsStarts) {
  std::string exe = pack({{"install.ps1", "echo tarnel test: installing\nexit 0\n"}});
  std::string folder = scratch.path(std::string(100, 'd') + "/" + std::string(100, 'e'));
  std::string name = "tarnel-setup.exe";
  size_t length = wine::windowsPath(folder + "/" + name).size();
  ASSERT_LT(length, 259u);
  name.insert(0, 259 - length, 'f');
  fs::create_directories(folder);
  fs::copy_file(exe, folder + "/" + name);
  wine::Outcome o = install(folder + "/" + name);
  EXPECT_EQ(o.code, 0u) << log();
  EXPECT_THAT(lines(log()),
              ElementsAre("tarnel: unpacking the install ...", "tarnel test: installing"));
}

// One install at a time on a machine: a second run while one installs ends at once with
// Windows' code for "another installation is already in progress", 1618, and the first run's
// log and script go on untouched.
TEST_F(WineInstall, ASecondRunWhileOneInstallsEndsWith1618AndTheFirstLosesNothing) {
  std::string first = pack({{"install.ps1", "echo tarnel test: the first run\nexit 0\n"}});
  std::string second = pack({{"install.ps1", "echo tarnel test: the second run\nexit 0\n"}});
  std::string held = scratch.path("held");
  auto running = installAsync(first, {"TARNEL_FAKE_HOLD=" + wine::windowsPath(held)});
  Gate gate(held);
  ASSERT_NE(scriptStarted(), "");
  std::string secondRecord = scratch.path("second-record");
  fs::create_directories(secondRecord);
  wine::Outcome o = w.run(second, {.args = {"/S"},
                                   .env = {"TARNEL_FAKE_RECORD=" + wine::windowsPath(secondRecord)},
                                   .tempDir = temp()});
  EXPECT_EQ(o.code, 1618u) << o.output;
  EXPECT_EQ(testsupport::readFileIfAny(secondRecord + "/powershell.args"), "")
      << "the second run starts no script";
  EXPECT_THAT(lines(log()), ElementsAre("tarnel: unpacking the install ..."));
  gate.open();
  EXPECT_EQ(running.get().code, 0u);
  EXPECT_THAT(lines(log()),
              ElementsAre("tarnel: unpacking the install ...", "tarnel test: the first run"));
  EXPECT_THAT(leftovers(), ElementsAre());
}

// certificateTable is where the certificate table of a PE32+ image lies, by its data directory
// entry 4 (a file offset and a size), or {0, 0}.
std::pair<uint32_t, uint32_t> certificateTable(const std::string& image) {
  auto le32 = [&image](size_t at) {
    uint32_t v = 0;
    for (size_t i = 4; i-- > 0;) v = v << 8 | static_cast<uint8_t>(image.at(at + i));
    return v;
  };
  size_t entry = le32(0x3C) + 24 + 112 + 4 * 8;  // PE signature and file header, then PE32+
  return {le32(entry), le32(entry + 4)};
}

// Setups signed as a release engineer signs them, with osslsigncode and a code-signing
// certificate of a throwaway certificate authority.
class WineSignedInstall : public WineInstall {
 protected:
  void SetUp() override {
    WineInstall::SetUp();
    ASSERT_EQ(shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                    "-subj '/CN=Tarnel Test other-ca' -days 2 -keyout '" +
                    scratch.path("other-ca.key") + "' -out '" + scratch.path("other-ca.pem") +
                    "' 2>/dev/null"),
              0);
  }

  void sign(const std::string& in, const std::string& out) {
    testsupport::Ran r = signer.sign(in, out);
    ASSERT_EQ(r.code, 0) << r.output;
  }

  // verify is osslsigncode's judgement of `exe`'s signature against the authority `ca`.
  testsupport::Ran verify(const std::string& exe, const std::string& ca) {
    return testsupport::shellOutput("osslsigncode verify -CAfile '" + scratch.path(ca + ".pem") +
                                    "' -in '" + exe + "'");
  }

  testsupport::Ran inspect(const std::string& exe) {
    return testsupport::run(releaseTool, {"inspect", exe}, testsupport::withEnvironment({}));
  }

  // packPadded packs `script` with a filler entry chosen so that the packed setup's size is
  // `residue` modulo 8, which decides how many alignment bytes signing puts before the table.
  std::string packPadded(const std::string& script, size_t residue) {
    uint32_t x = 1;
    std::string filler;
    for (int tries = 0; tries < 64; ++tries) {
      std::string exe = pack({{"install.ps1", script}, {"filler.txt", filler}});
      if (fs::file_size(exe) % 8 == residue) return exe;
      fs::remove(exe);
      x = x * 1103515245u + 12345u;  // letters that deflate cannot squeeze much
      filler.push_back(static_cast<char>('a' + (x >> 16) % 26));
    }
    ADD_FAILURE() << "no filler gives a setup of " << residue << " bytes modulo 8";
    return "";
  }

  wine::Signer signer{scratch.path()};
};

TEST_F(WineSignedInstall, FindsThePayloadBeforeTheCertificateTableWithItsAlignment) {
  const std::string script = "echo tarnel test: the signed setup's script ran\nexit 0\n";
  // Residue 0 needs no alignment bytes; residue 1 needs the most, 7.
  for (size_t residue : {0u, 1u}) {
    std::string unsignedExe = packPadded(script, residue);
    ASSERT_NE(unsignedExe, "");
    std::string exe = scratch.path("signed-" + std::to_string(residue) + ".exe");
    sign(unsignedExe, exe);
    std::string unsignedBytes = testsupport::readFile(unsignedExe);
    std::string signedBytes = testsupport::readFile(exe);
    auto [table, tableSize] = certificateTable(signedBytes);
    ASSERT_EQ(table % 8, 0u);
    ASSERT_EQ(uint64_t{table} + tableSize, signedBytes.size()) << "the table ends the file";
    ASSERT_GE(table, unsignedBytes.size());
    size_t alignment = table - unsignedBytes.size();
    EXPECT_EQ(alignment, (8 - residue) % 8);
    EXPECT_EQ(signedBytes.substr(unsignedBytes.size(), alignment), std::string(alignment, '\0'));

    testsupport::Ran verified = verify(exe, "ca");
    EXPECT_EQ(verified.code, 0) << verified.output;
    EXPECT_NE(verify(exe, "other-ca").code, 0) << "a signature of another authority";
    testsupport::Ran inspected = inspect(exe);
    EXPECT_EQ(inspected.code, 0) << inspected.output;
    EXPECT_THAT(inspected.output,
                HasSubstr("certificate table: at offset " + std::to_string(table) +
                          ", after the payload (signed)"));
    EXPECT_THAT(inspected.output, HasSubstr("installs: from the payload, running its install.ps1"));

    clearTemp();
    wine::Outcome o = install(exe);
    EXPECT_EQ(o.code, 0u) << o.output;
    EXPECT_THAT(lines(log()), ElementsAre("tarnel: unpacking the install ...",
                                          "tarnel test: the signed setup's script ran"));
    EXPECT_THAT(leftovers(), ElementsAre());
  }
}

// A payload appended after signing lies behind the certificate table, outside what the setup
// reads (and outside what the signature covers): the setup carries no install.
TEST_F(WineSignedInstall, RefusesAPayloadAppendedAfterSigning) {
  std::string exe = scratch.path("signed.exe");
  sign(setupExe, exe);
  std::string payload = scratch.path("late");
  testsupport::writeFile(payload + "/install.ps1", "echo tarnel test: the late script ran\n");
  ASSERT_EQ(shell("cd '" + payload + "' && zip -q ../late.zip install.ps1 && cat '" + exe +
                  "' ../late.zip > ../late.exe"),
            0);
  std::string late = scratch.path("late.exe");

  testsupport::Ran inspected = inspect(late);
  EXPECT_THAT(inspected.output, HasSubstr("payload: none (this program carries no install"));
  wine::Outcome o = install(late);
  EXPECT_EQ(o.code, 1u) << o.output;
  EXPECT_THAT(lines(log()), ElementsAre("tarnel: ERROR: this program carries no install (zip: not "
                                        "a valid zip file)"));
  EXPECT_EQ(recorded("powershell.args"), "");
  EXPECT_THAT(leftovers(), ElementsAre());
}

// loopbackPort is the port of a base URL "https://localhost:PORT", else 0.
int loopbackPort(const std::string& base) {
  const std::string prefix = "https://localhost:";
  if (!base.starts_with(prefix)) return 0;
  std::string digits = base.substr(prefix.size());
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  return std::stoi(digits);
}

// The setup that carries only the release key, against nginx on loopback serving a release that
// the release tool published, trusted through SSL_CERT_FILE as Schannel under Wine needs.
class WineOnlineInstall : public WineInstall {
 protected:
  void SetUp() override {
    WineInstall::SetUp();
    port = loopbackPort(releaseBase);
    if (port == 0) {
      GTEST_SKIP() << "this Windows build's release server is " << releaseBase
                   << "; one built with -DTARNEL_RELEASE_BASE_URL=https://localhost:18443 runs "
                      "these tests";
    }
    server = scratch.path("server");
    keys = scratch.path("keys");
    ASSERT_EQ(shell("sh '" + serverScript + "' ca '" + server + "'"), 0);
    ASSERT_EQ(tool({"keygen", keys}), 0);
    ASSERT_EQ(tool({"keygen", scratch.path("other-keys")}), 0);
    ASSERT_EQ(shell("sh '" + serverScript + "' ca '" + scratch.path("other-ca") + "'"), 0);
  }
  void TearDown() override {
    if (port != 0) stopServer();
  }

  int tool(const std::vector<std::string>& args) {
    auto ran = testsupport::run(releaseTool, args, testsupport::withEnvironment({}));
    EXPECT_EQ(ran.code, 0) << ran.output;
    return ran.code;
  }

  // publish lays out release 1.4.2 as the stable target, with `script` as its install.ps1.
  void publish(const std::string& script) {
    site = scratch.path("site");
    std::string file = scratch.path("release/install.ps1");
    testsupport::writeFile(file, script);
    tool({"publish", "--chain", "tarnel", "--platform", "windows-amd64", "--version", "1.4.2",
          "--target", "stable", "--key", keys + "/release.key", "--keyring", keys + "/keyring.pem",
          "--out", site, file});
  }

  void startServer() {
    ASSERT_EQ(shell("sh '" + serverScript + "' start '" + server + "' '" + site + "' " +
                    std::to_string(port)),
              0);
  }
  void stopServer() { shell("sh '" + serverScript + "' stop '" + server + "'"); }

  std::string trust(const std::string& ca) const {
    return "SSL_CERT_FILE=" + wine::windowsPath(ca + "/ca.pem");
  }

  int port = 0;
  std::string server, keys, site;
};

TEST_F(WineOnlineInstall, InstallsTheStableReleaseAndRefusesWhatFailsItsChecks) {
  const std::string script = "echo tarnel test: the stable release's script ran\nexit 0\n";
  publish(script);
  startServer();
  std::string exe = pack({{"keyring.pem", testsupport::readFile(keys + "/keyring.pem")}});
  std::string fetching = "tarnel: fetching the current stable release from " + releaseBase + " ...";

  wine::Outcome o = install(exe, {"/S"}, {trust(server)});
  EXPECT_EQ(o.code, 0u) << log();
  EXPECT_THAT(lines(log()), ElementsAre("tarnel: unpacking the install ...", fetching,
                                        "tarnel: release 1.4.2 and its install.ps1 verified",
                                        "tarnel test: the stable release's script ran"));
  EXPECT_THAT(recorded("powershell.env"), testing::Not(HasSubstr("TARNEL_ARTIFACTS")));
  EXPECT_THAT(leftovers(), ElementsAre());

  // The same bytes but one, at the same size: the digest no longer matches.
  std::string served = site + "/tarnel/1.4.2/windows-amd64/install.ps1";
  std::string changed = script;
  changed[0] = 'E';
  testsupport::writeFile(served, changed);
  o = install(exe, {"/S"}, {trust(server)});
  EXPECT_EQ(o.code, 1u);
  EXPECT_THAT(log(), HasSubstr("tarnel: ERROR: stable's install.ps1: install: artifact does not "
                               "match the signed manifest: install.ps1 sha256 "));
  EXPECT_EQ(recorded("powershell.args"), "");
  EXPECT_THAT(leftovers(), ElementsAre());
}

// UserEnvironment sets variables in HKCU\Environment, as any program of the user may, for every
// program that the prefix starts from then on, and removes them when it goes.
class UserEnvironment {
 public:
  UserEnvironment(const wine::Prefix& w, std::string regFile,
                  std::vector<std::pair<std::string, std::string>> vars)
      : w_(w), regFile_(std::move(regFile)), vars_(std::move(vars)) {
    apply(false);
  }
  UserEnvironment(const UserEnvironment&) = delete;
  UserEnvironment& operator=(const UserEnvironment&) = delete;
  ~UserEnvironment() { apply(true); }

 private:
  void apply(bool remove) const {
    auto quoted = [](const std::string& text) {
      std::string out = "\"";
      for (char c : text) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
      return out + "\"";
    };
    std::string reg = "REGEDIT4\n\n[HKEY_CURRENT_USER\\Environment]\n";
    for (const auto& [name, value] : vars_) {
      reg += quoted(name) + "=" + (remove ? std::string("-") : quoted(value)) + "\n";
    }
    testsupport::writeFile(regFile_, reg);
    testsupport::Ran ran = w_.tool("regedit", {"/s", wine::windowsPath(regFile_)});
    EXPECT_EQ(ran.code, 0) << ran.output;
  }

  const wine::Prefix& w_;
  std::string regFile_;
  std::vector<std::pair<std::string, std::string>> vars_;
};

// The elevated setup's environment comes from HKCU\Environment, which the user's unelevated
// programs write. The script gets TARNEL_ARTIFACTS only from the setup (never for a fetched
// script), none of the variables that make PowerShell's runtime load a program of the user's
// choosing, and the machine's own module path; everything else passes on.
TEST_F(WineOnlineInstall, TheUsersEnvironmentCannotSteerTheScriptsRuntime) {
  publish("echo tarnel test: the stable release's script ran\nexit 0\n");
  startServer();
  std::string exe = pack({{"keyring.pem", testsupport::readFile(keys + "/keyring.pem")}});
  const std::vector<std::pair<std::string, std::string>> dropped = {
      {"TARNEL_ARTIFACTS", "C:\\users\\public\\planted"},
      {"COR_ENABLE_PROFILING", "1"},
      {"COR_PROFILER", "{0f0e0d0c-0b0a-0908-0706-050403020100}"},
      {"COR_PROFILER_PATH", "C:\\users\\public\\profiler.dll"},
      {"COR_PROFILER_PATH_64", "C:\\users\\public\\profiler64.dll"},
      {"complus_InstallRoot", "C:\\users\\public\\runtime"},
      {"DOTNET_STARTUP_HOOKS", "C:\\users\\public\\hook.dll"},
      {"APPDOMAIN_MANAGER_ASM", "planted, Version=1.0.0.0"},
      {"APPDOMAIN_MANAGER_TYPE", "Planted.Manager"}};
  std::vector<std::pair<std::string, std::string>> set = dropped;
  set.emplace_back("PSModulePath", "C:\\users\\public\\modules");
  set.emplace_back("TARNEL_TEST_KEPT", "a variable of the user's");
  UserEnvironment user(w, scratch.path("environment.reg"), set);

  wine::Outcome o = install(exe, {"/S"}, {trust(server)});
  EXPECT_EQ(o.code, 0u) << log();
  EXPECT_EQ(lastLine(), "tarnel test: the stable release's script ran");
  std::map<std::string, std::string> seen;
  for (const std::string& entry : lines(recorded("powershell.env"))) {
    std::string name = entry.substr(0, entry.find('=', 1));
    if (name.size() < entry.size()) seen[lower(name)] = entry.substr(name.size() + 1);
  }
  ASSERT_FALSE(seen.empty());
  for (const auto& [name, value] : dropped) {
    EXPECT_FALSE(seen.contains(lower(name))) << name << "=" << seen[lower(name)];
  }
  EXPECT_EQ(seen["psmodulepath"],
            "C:\\Program Files\\WindowsPowerShell\\Modules;"
            "C:\\windows\\system32\\WindowsPowerShell\\v1.0\\Modules");
  EXPECT_EQ(seen["tarnel_test_kept"], "a variable of the user's");
}

TEST_F(WineOnlineInstall, GoesThroughTheProxyTheEnvironmentNames) {
  publish("echo tarnel test: fetched through the proxy\n");
  startServer();
  std::string exe = pack({{"keyring.pem", testsupport::readFile(keys + "/keyring.pem")}});
  testsupport::ConnectProxy proxy;
  ASSERT_TRUE(proxy.started());
  wine::Outcome o = install(exe, {"/S"}, {trust(server), "HTTPS_PROXY=" + proxy.url()});
  EXPECT_EQ(o.code, 0u) << log();
  EXPECT_THAT(log(), HasSubstr("tarnel test: fetched through the proxy"));
  EXPECT_THAT(proxy.log(), HasSubstr("CONNECT localhost:" + std::to_string(port) + " HTTP/1.1"));
}

TEST_F(WineOnlineInstall, AnUnreachableOrUntrustedServerTellsTheUserToCheckTheConnection) {
  publish("exit 0\n");
  std::string exe = pack({{"keyring.pem", testsupport::readFile(keys + "/keyring.pem")}});
  std::string host = releaseBase.substr(std::string("https://").size());
  struct Case {
    std::string name;
    bool serve;
    std::string ca;
  } cases[] = {{"server down", false, server},
               {"certificate from another authority", true, scratch.path("other-ca")}};
  for (const Case& c : cases) {
    if (c.serve) startServer();
    wine::Outcome o = install(exe, {"/S"}, {trust(c.ca)});
    stopServer();
    EXPECT_EQ(o.code, 1u) << c.name;
    std::vector<std::string> logged = lines(log());
    ASSERT_EQ(logged.size(), 4u) << c.name << ": " << log();
    EXPECT_THAT(logged[2], testing::StartsWith("tarnel: stable's manifest: install: fetch "
                                               "manifest: Get \"" +
                                               releaseBase))
        << c.name;
    EXPECT_EQ(logged[3], "tarnel: ERROR: could not reach " + host +
                             ". Check this computer's internet connection, then run Tarnel "
                             "Setup again")
        << c.name;
    EXPECT_EQ(recorded("powershell.args"), "") << c.name;
    EXPECT_THAT(leftovers(), ElementsAre()) << c.name;
  }
}

}  // namespace
