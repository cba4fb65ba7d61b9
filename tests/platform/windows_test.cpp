// The Win32 platform layer under the real Windows calls (run under Wine in CI).
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "agent/base/ascii.h"
#include "agent/base/io.h"
#include "agent/base/path.h"
#include "agent/platform/internal/windows/command_line.h"
#include "agent/platform/internal/windows/directory.h"
#include "agent/platform/internal/windows/handles.h"
#include "agent/platform/internal/windows/procedure.h"
#include "agent/platform/internal/windows/wide.h"
#include "agent/platform/platform.h"
#include "support/temp_dir.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// The child program that the process tests start. As their expected output shows, it prints an
// "arg" line per argument, an "env" line for each name listed in ECHO_ENV, and a "handle" line
// when ECHO_HANDLE carries a value. ECHO_EXIT sets its exit code.
const std::string echoArgs = TARNEL_STANDINS_DIR "/echoargs.exe";

// underWine reports whether the tests run under Wine, which lacks some of what they would show.
bool underWine() {
  // Wine's ntdll exports wine_get_version and Windows' own does not. ntdll is mapped into every
  // process, so the lookup loads nothing and there is nothing to release.
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// sddlOf is the owner and DACL of a security descriptor in SDDL.
std::string sddlOf(PSECURITY_DESCRIPTOR sd) {
  // The conversion allocates this text, so it goes back through LocalFree once narrow has made its
  // own string. A failed conversion gives "", which cannot pass the prefix check in expectPrivate.
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
          nullptr)) {
    return "";
  }
  std::string sddl = platform::internal::narrow(text);
  LocalFree(text);
  return sddl;
}

// expectPrivate checks an owner and DACL in SDDL: owned by Administrators, protected from
// inheriting the user's entries, and open to SYSTEM and Administrators only.
void expectPrivate(const std::string& sddl) {
  // O:BA names the owner and D:P starts a protected DACL. Matching a prefix leaves room for
  // further control flags after the P, as in "D:PAI(", which Windows may report for a descriptor
  // read back from disk.
  EXPECT_THAT(sddl, testing::StartsWith("O:BAD:P"));
  EXPECT_THAT(sddl, HasSubstr("(A;OICI;FA;;;SY)"));
  EXPECT_THAT(sddl, HasSubstr("(A;OICI;FA;;;BA)"));
  // With both entries above found, a count of two leaves no room for another allow entry. A
  // descriptor that also held (A;OICI;FR;;;BU) would count three and fail.
  size_t aces = 0;
  for (size_t at = sddl.find("(A;"); at != std::string::npos; at = sddl.find("(A;", at + 1)) aces++;
  EXPECT_EQ(aces, 2u) << sddl;
}

// Windows' own parser is the judge of the quoting here. CommandLineToArgvW puts the pointer array
// and its strings in one block, so a single LocalFree releases everything, after each string has
// been copied out.
std::vector<std::string> splitByWindows(const std::string& line) {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(platform::internal::wide(line).c_str(), &count);
  std::vector<std::string> out;
  for (int i = 0; i < count; i++) out.push_back(platform::internal::narrow(argv[i]));
  LocalFree(argv);
  return out;
}

// Splits at CRLF; a lone "\n" stays inside its line. A final CRLF adds no empty line, but an empty
// line in between is kept: "a\r\n\r\nb\r\n" gives "a", "", "b". Stepping past the end after an
// unterminated last line is what stops the loop.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

// Each entry strains a quoting rule. An empty argument vanishes unless quoted. One with a space is
// quoted, so its last backslash must be doubled or it would escape the closing quote. Backslashes
// before a quote are doubled and the quote is escaped: x\"y travels as x\\\"y. Backslashes with no
// quote after them stay as they are.
const std::vector<std::string> awkwardArguments = {"plain",
                                                   "",
                                                   "two words",
                                                   "tab\there",
                                                   "a\"quote",
                                                   "\"",
                                                   "back\\slash",
                                                   "trailing\\",
                                                   "trailing space\\",
                                                   "\\\\server\\share\\",
                                                   "x\\\"y",
                                                   "\\\\\"",
                                                   "caf\u00e9 \u2603",
                                                   "-File"};

TEST(CommandLine, RoundTripsThroughCommandLineToArgvW) {
  // The spaces force quotes around the program too. CommandLineToArgvW reads the first word by
  // simpler rules than the rest: a quoted one runs to the next quote, and backslashes escape
  // nothing.
  std::string program = "C:\\Program Files\\x y\\p.exe";
  std::vector<std::string> want{program};
  want.insert(want.end(), awkwardArguments.begin(), awkwardArguments.end());
  EXPECT_EQ(splitByWindows(platform::internal::commandLine(program, awkwardArguments)), want);
}

TEST(Process, TheChildGetsItsArgumentsEnvironmentAndWholeExitCode) {
  // ECHO_ENV picks the variables to print and their order, which is the order the expected lines
  // follow below. Mixed carries a non-ASCII value, and EMPTY is set but has no value.
  platform::Command cmd{echoArgs,
                        awkwardArguments,
                        {"ECHO_ENV=Mixed,EMPTY", "Mixed=caf\u00e9",
                         "EMPTY=", "ECHO_EXIT=4294967295", "SystemRoot=C:\\windows"},
                        true};
  base::StringWriter out;
  auto exited = platform::runProcess(cmd, out);
  ASSERT_TRUE(exited) << exited.error().message();
  // 4294967295 is 0xFFFFFFFF, the largest 32-bit exit code. Cut to eight bits it would come back
  // as 255, and read as a signed number it would be -1.
  EXPECT_EQ(exited->code, 4294967295u);
  EXPECT_TRUE(exited->output);
  std::vector<std::string> want;
  // The empty argument must still give a line of its own, "arg " with nothing after the space, so
  // a dropped argument shows up as a missing line.
  for (const std::string& a : awkwardArguments) want.push_back("arg " + a);
  want.push_back("env Mixed=caf\u00e9");
  want.push_back("env EMPTY=");
  EXPECT_EQ(lines(out.bytes), want);
}

TEST(Process, TheElevatedCopysWholeExitCodeComesBack) {
  // Windows shows the prompt to a person; Wine's runas starts the program at once.
  if (!underWine()) GTEST_SKIP() << "the elevation prompt waits for a person";
  // 3010 does not fit in eight bits (it would come back as 194), 2147483648 has just the top bit
  // set, and 4294967295 has all 32 set, so truncation or a signed conversion shows.
  for (uint32_t code : {0u, 3010u, 2147483648u, 4294967295u}) {
    // runElevated is given a program and its arguments but no environment, so the code has to be
    // in this process's environment before the copy starts.
    platform::setEnv("ECHO_EXIT", std::to_string(code));
    platform::Elevated copy = platform::runElevated(echoArgs, "/S");
    EXPECT_EQ(copy.outcome, platform::Elevated::Outcome::exited) << code;
    EXPECT_EQ(copy.code, code);
  }
  // The environment belongs to the whole test process, so the last code, 4294967295, would
  // otherwise stay set for later tests. The loop uses EXPECT and not ASSERT, so a mismatch still
  // reaches this line.
  platform::setEnv("ECHO_EXIT", "");
}

TEST(Process, OnlyTheRedirectedHandlesAreInherited) {
  testsupport::TempDir scratch("tarnel-windows-");
  std::string secret = scratch.path() + "\\secret";
  // TRUE marks the handle as inheritable, so a child started with plain handle inheritance would
  // receive it. Without that mark the test would pass whatever runProcess did.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  platform::internal::Handle open(CreateFileW(platform::internal::wide(secret).c_str(),
                                              GENERIC_WRITE, 0, &inheritable, CREATE_NEW,
                                              FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(open);
  // An inherited handle has the same numeric value in the child as in the parent, so passing the
  // number is enough for the child to look for it.
  auto value = std::to_string(reinterpret_cast<uintptr_t>(open.get()));

  // Into a pipe, and into a file that the child writes itself.
  base::StringWriter piped;
  platform::Command cmd{echoArgs, {"piped"}, {"ECHO_HANDLE=" + value}, true};
  ASSERT_TRUE(platform::runProcess(cmd, piped));
  EXPECT_THAT(lines(piped.bytes), ElementsAre("arg piped", "handle none"));

  std::string logPath = scratch.path() + "\\log";
  auto log = platform::createLog(logPath);
  ASSERT_TRUE(log) << log.error().message();
  // Written before the child starts and followed by another write after it ends, so the final
  // contents show whether parent and child keep to one file position or overwrite each other.
  ASSERT_TRUE(log->write("before\n"));
  cmd.args = {"direct"};
  auto exited = platform::runProcess(cmd, *log);
  ASSERT_TRUE(exited) << exited.error().message();
  ASSERT_TRUE(log->write("after\n"));
  ASSERT_TRUE(log->close());
  // The line ends tell the writers apart: the parent's bytes end in "\n" as given, the child's
  // lines in "\r\n".
  EXPECT_EQ(*platform::readFile(logPath), "before\narg direct\r\nhandle none\r\nafter\n");
}

TEST(UniqueDir, ItsSecurityLetsOnlySystemAndAdministratorsIn) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // Judges the security string by itself, with no directory involved, so this check holds under
  // Wine as well. The descriptor is allocated by the call and released with LocalFree.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      platform::internal::privateDirSecurity, SDDL_REVISION_1, &sd, nullptr));
  expectPrivate(sddlOf(sd));
  LocalFree(sd);
}

TEST(UniqueDir, IsMadeWithThatSecurity) {
  testsupport::TempDir scratch("tarnel-windows-");
  auto made = platform::makeUniqueDir(scratch.path(), "tarnel-setup-");
  ASSERT_TRUE(made) << made.error().message();
  // The rest of the name is chosen by makeUniqueDir, so just the prefix can be expected.
  EXPECT_THAT(*made, HasSubstr("\\tarnel-setup-"));
  EXPECT_TRUE(platform::exists(*made));
  if (underWine()) GTEST_SKIP() << "Wine does not keep a directory's security descriptor";
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The function returns its error code directly instead of setting the last error. The separate
  // owner and DACL pointers are not asked for, because sddlOf reads both from the whole
  // descriptor, which the caller must free.
  ASSERT_EQ(GetNamedSecurityInfoW(platform::internal::wide(*made).c_str(), SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, nullptr, nullptr, &sd),
            ERROR_SUCCESS);
  expectPrivate(sddlOf(sd));
  LocalFree(sd);
}

TEST(PrivateDir, IsHeldFromItsMakingAndGoesWithEverythingInIt) {
  testsupport::TempDir scratch("tarnel-windows-");
  // Declared outside the block so that the name outlives the directory object, whose end of life
  // is what removes the tree.
  std::string path;
  {
    auto dir = platform::makePrivateDir(scratch.path(), "tarnel-setup-");
    ASSERT_TRUE(dir) << dir.error().message();
    path = dir->path();
    EXPECT_THAT(path, HasSubstr("\\tarnel-setup-"));
    EXPECT_THAT(path, testing::Not(testing::StartsWith("\\\\?\\")));
    // Another program can neither rename it nor open it to delete it.
    std::wstring w = platform::internal::wide(path);
    // A sharing violation, as opposed to access denied, shows that an open handle on the directory
    // blocks the rename and not its permissions.
    EXPECT_FALSE(MoveFileExW(w.c_str(), (w + L"-moved").c_str(), 0));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_SHARING_VIOLATION});
    // This open shares everything, so a refusal has to come from the handle already held.
    // FILE_FLAG_BACKUP_SEMANTICS is required to open a directory at all; without it the call would
    // fail for any directory and prove nothing.
    platform::internal::Handle other(
        CreateFileW(w.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    EXPECT_FALSE(other);
    // Windows refuses to delete a file or directory marked read-only, so the removal has to cope
    // with a read-only file two levels down and, after the attribute is set below, a read-only
    // directory above it.
    ASSERT_TRUE(platform::makeDirs(path + "\\a\\b"));
    ASSERT_TRUE(
        platform::createFile(path + "\\a\\b\\read-only", 0444, platform::Create::exclusive));
    ASSERT_TRUE(platform::createFile(path + "\\top", 0644, platform::Create::exclusive));
    SetFileAttributesW(platform::internal::wide(path + "\\a").c_str(), FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(platform::exists(path + "\\a\\b\\read-only"));
  }
  EXPECT_FALSE(platform::exists(path));
  // The removal must stop at the private directory and leave its parent in place.
  EXPECT_TRUE(platform::exists(scratch.path()));
}

TEST(PrivateDir, ALinkInsideGoesAsTheLinkAndWhatItNamesStays) {
  // The Wine install tests plant Unix links, which Wine follows, instead.
  if (underWine()) GTEST_SKIP() << "Wine 8's CreateSymbolicLinkW makes no link";
  testsupport::TempDir scratch("tarnel-windows-");
  std::string outside = scratch.path() + "\\outside";
  ASSERT_TRUE(platform::makeDirs(outside));
  // This file is reachable through both links made below, so its survival answers for the
  // directory link and the file link at once.
  ASSERT_TRUE(platform::createFile(outside + "\\kept", 0644, platform::Create::exclusive));
  std::string path;
  {
    auto dir = platform::makePrivateDir(scratch.path(), "tarnel-setup-");
    ASSERT_TRUE(dir) << dir.error().message();
    path = dir->path();
    // Windows keeps directory links and file links apart, and they are deleted by different calls,
    // so the test makes one of each. A removal that walked into this one would delete
    // outside\kept.
    ASSERT_TRUE(CreateSymbolicLinkW(platform::internal::wide(path + "\\dir").c_str(),
                                    platform::internal::wide(outside).c_str(),
                                    SYMBOLIC_LINK_FLAG_DIRECTORY));
    ASSERT_TRUE(CreateSymbolicLinkW(platform::internal::wide(path + "\\file").c_str(),
                                    platform::internal::wide(outside + "\\kept").c_str(), 0));
  }
  EXPECT_FALSE(platform::exists(path));
  EXPECT_TRUE(platform::exists(outside + "\\kept"));
}

TEST(PrivateDir, ItsSecurityAsReadBackIsJudged) {
  // The first row is the accepted descriptor, and the others each depart from it: in the volume,
  // the owner, the protection or the entries. One adds read access for Users, one has a deny entry
  // for Everyone in place of the Administrators entry, and the last has no DACL at all.
  struct Case {
    std::wstring sddl;
    // The file system flags of the volume. FILE_PERSISTENT_ACLS is the one that matters: the
    // second row has the same descriptor as the first, lacks this flag and must be refused.
    DWORD volumeFlags;
    bool kept;
  } cases[] = {
      {platform::internal::privateDirSecurity, FILE_PERSISTENT_ACLS, true},
      // A volume that keeps no security (FAT, exFAT) returns one, which means nothing.
      {platform::internal::privateDirSecurity, FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK,
       false},
      // What Wine reports: the user's own, made from the Unix mode.
      {L"O:S-1-5-21-0-0-0-1000D:(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-21-0-0-0-1000)",
       FILE_PERSISTENT_ACLS, false},
      {L"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", FILE_PERSISTENT_ACLS, false},  // not protected
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)", FILE_PERSISTENT_ACLS, false},
      {L"O:BAD:P(A;OICI;FA;;;SY)(D;OICI;FA;;;WD)", FILE_PERSISTENT_ACLS, false},
      {L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", FILE_PERSISTENT_ACLS, false},  // another owner
      {L"O:BA", FILE_PERSISTENT_ACLS, false},  // no DACL lets everyone in
  };
  for (const Case& c : cases) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl.c_str(),
                                                                     SDDL_REVISION_1, &sd, nullptr))
        << platform::internal::narrow(c.sddl);
    base::Status judged =
        platform::internal::checkPrivate(sd, c.volumeFlags, "C:\\Temp\\tarnel-setup-1");
    // Freed before the checks, which read just the verdict and the table row.
    LocalFree(sd);
    EXPECT_EQ(judged.has_value(), c.kept)
        << platform::internal::narrow(c.sddl) << " " << c.volumeFlags;
    if (!judged) {
      // The trailing space in the prefix makes sure the message names the whole path and then goes
      // on.
      EXPECT_THAT(judged.error().message(), testing::StartsWith("C:\\Temp\\tarnel-setup-1 "));
    }
  }
}

TEST(LogFile, RefusesAHardLinkAndALinkAndTruncatesAPlainFile) {
  testsupport::TempDir scratch("tarnel-windows-");
  std::string log = scratch.path() + "\\tarnel-setup.log";
  std::string other = scratch.path() + "\\other";
  {
    auto f = platform::createFile(other, 0644, platform::Create::exclusive);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write("another file's bytes"));
  }
  // After this call log and other are two names for one file, so truncating it through log would
  // also empty other. The new name comes first and the existing file second.
  ASSERT_TRUE(CreateHardLinkW(platform::internal::wide(log).c_str(),
                              platform::internal::wide(other).c_str(), nullptr));
  EXPECT_FALSE(platform::createLog(log));
  EXPECT_EQ(*platform::readFile(other), "another file's bytes");

  // Removes one of the two names; the file lives on as other. The exclusive create that follows
  // would fail if the log name were still there.
  ASSERT_TRUE(platform::removeFile(log));
  {
    auto f = platform::createFile(log, 0644, platform::Create::exclusive);
    ASSERT_TRUE(f->write("the last run"));
  }
  auto f = platform::createLog(log);
  ASSERT_TRUE(f) << f.error().message();
  // The file held the 12 bytes of "the last run", so a size of 0 shows that createLog truncated it
  // and did not append.
  EXPECT_EQ(*f->size(), 0u);
}

TEST(LogFile, RefusesASymbolicLink) {
  if (underWine()) GTEST_SKIP() << "Wine 8's CreateSymbolicLinkW makes no link";
  testsupport::TempDir scratch("tarnel-windows-");
  std::string log = scratch.path() + "\\tarnel-setup.log";
  std::string other = scratch.path() + "\\other";
  {
    auto f = platform::createFile(other, 0644, platform::Create::exclusive);
    ASSERT_TRUE(f->write("another file's bytes"));
  }
  // The new link comes first and its target second. Opening log in the ordinary way would follow
  // the link and reach other, whose bytes are compared after the refusal.
  ASSERT_TRUE(CreateSymbolicLinkW(platform::internal::wide(log).c_str(),
                                  platform::internal::wide(other).c_str(), 0));
  EXPECT_FALSE(platform::createLog(log));
  EXPECT_EQ(*platform::readFile(other), "another file's bytes");
}

TEST(Files, MadeFilesAreSharedOrReadOnly) {
  testsupport::TempDir scratch("tarnel-windows-");
  std::string dir = scratch.path() + "\\tree\\deep";
  ASSERT_TRUE(platform::makeDirs(dir));
  std::string path = dir + "\\read-only";
  // Mode 0444 has no write bit, which on Windows has to turn into the read-only attribute.
  ASSERT_TRUE(platform::createFile(path, 0444, platform::Create::exclusive));
  DWORD attrs = GetFileAttributesW(platform::internal::wide(path).c_str());
  EXPECT_NE(attrs & FILE_ATTRIBUTE_READONLY, 0u);

  std::string fresh = dir + "\\fresh";
  {
    // This file has to stay open while the second CreateFileW runs, since its sharing mode counts
    // just as long as its handle is open.
    auto made = platform::createFile(fresh, 0644, platform::Create::exclusive);
    ASSERT_TRUE(made);
    // Made with read and write sharing: another writer may open it meanwhile.
    HANDLE other = CreateFileW(platform::internal::wide(fresh).c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
    if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
  }
}

TEST(Files, MakingDirectoriesWhereAFileIsFailsWithAlreadyExists) {
  testsupport::TempDir scratch("tarnel-windows-");
  std::string file = scratch.path() + "\\f";
  ASSERT_TRUE(platform::createFile(file, 0644, platform::Create::exclusive));
  // The file itself, and a directory below it: both fail with Windows' own code.
  for (const std::string& dir : {file, file + "\\g"}) {
    base::Status made = platform::makeDirs(dir);
    ASSERT_FALSE(made) << dir;
    // base::as looks for the system error behind the message and gives null when there is none,
    // hence the check before code is read.
    const auto* cause = base::as<platform::SysError>(made.error());
    ASSERT_NE(cause, nullptr);
    // f\g itself does not exist, so for that path the code reports the file f standing where a
    // directory is needed.
    EXPECT_EQ(cause->code, uint32_t{ERROR_ALREADY_EXISTS});
  }
}

TEST(SystemProcedure, IsFoundOrItsFailureIsWordedAsWindowsWordsIt) {
  auto found = platform::internal::systemProcedure("kernel32.dll", "GetTickCount");
  ASSERT_TRUE(found) << found.error().message();
  // kernel32 is already loaded in the process, so the loader's own answer serves as the expected
  // address.
  EXPECT_EQ(*found, reinterpret_cast<void*>(
                        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTickCount")));

  // The two rows fail at different stages. With the library loaded but the procedure missing, the
  // message names both; with the library missing, it is Windows' text alone.
  struct Case {
    const char* library;
    const char* procedure;
    DWORD code;
    // Built from winapiMessage and not written out, so the expectation holds whatever wording or
    // language the system uses.
    std::string message;
  } cases[] = {
      {"kernel32.dll", "NoSuchProcedure", ERROR_PROC_NOT_FOUND,
       "Failed to find NoSuchProcedure procedure in kernel32.dll: " +
           platform::internal::winapiMessage(ERROR_PROC_NOT_FOUND)},
      {"tarnel-no-such-library.dll", "Anything", ERROR_MOD_NOT_FOUND,
       platform::internal::winapiMessage(ERROR_MOD_NOT_FOUND)},
  };
  for (const Case& c : cases) {
    auto failed = platform::internal::systemProcedure(c.library, c.procedure);
    ASSERT_FALSE(failed) << c.library;
    EXPECT_EQ(failed.error().message(), c.message);
    const auto* cause = base::as<platform::SysError>(failed.error());
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->code, c.code);
  }
}

TEST(SystemProcedure, WindowsMessagesKeepTheirWordsAndUnknownCodesAreNumbered) {
  std::string message = platform::internal::winapiMessage(ERROR_PROC_NOT_FOUND);
  if (!underWine()) {
    EXPECT_EQ(message, "The specified procedure could not be found.");
  }
  // Has to stop the test on failure, because back() on an empty string is undefined.
  ASSERT_FALSE(message.empty());
  // System message texts normally end in CRLF, which must be gone before they are joined into
  // longer messages.
  EXPECT_NE(message.back(), '\n');
  EXPECT_NE(message.back(), '\r');
  // 0x2000ffff is 536870912 + 65535 = 536936447. Bit 29 marks codes reserved for applications, so
  // the system has no text for it and the number is given instead.
  EXPECT_EQ(platform::internal::winapiMessage(0x2000ffff), "winapi error #536936447");
}

TEST(Process, TheOwnImageIsTheRunningFileNotACopyOfIt) {
  auto image = platform::openOwnImage();
  ASSERT_TRUE(image) << image.error().message();
  // A module handle is the address at which the image is mapped, which is what lets an open file
  // be compared with the running code.
  const auto* module = reinterpret_cast<const void*>(platform::ownModule());
  EXPECT_TRUE(platform::internal::isImageOf(*image, module));
  testsupport::TempDir scratch("tarnel-windows-");
  std::string copy = scratch.path() + "\\copy.exe";
  // The copy has the same bytes as the running program, so a comparison by contents would wrongly
  // accept it; isImageOf has to tell which file was mapped.
  ASSERT_TRUE(CopyFileW(platform::internal::wide(*platform::ownPath()).c_str(),
                        platform::internal::wide(copy).c_str(), TRUE));
  auto other = platform::openRead(copy);
  ASSERT_TRUE(other);
  EXPECT_FALSE(platform::internal::isImageOf(*other, module));
}

TEST(Process, OwnFacts) {
  std::string temp = platform::tempDir();
  ASSERT_FALSE(temp.empty());
  // A length of 3 is a drive root such as C:\, which needs its backslash. Any longer path must
  // come without one.
  EXPECT_TRUE(temp.size() == 3 || temp.back() != '\\') << temp;
  auto windows = platform::windowsDirectory();
  ASSERT_TRUE(windows);
  // Wine answers C:\windows, Windows C:\Windows.
  EXPECT_TRUE(base::equalAsciiFold(base::baseWindows(*windows), "windows")) << *windows;

  platform::setEnv("TARNEL_TEST_VARIABLE", "caf\u00e9");
  // Set in upper case and read in lower case, because Windows ignores case in variable names. The
  // accented letter checks the conversion to wide characters and back.
  EXPECT_EQ(platform::getEnv("tarnel_test_variable"), "caf\u00e9");
  EXPECT_TRUE(platform::envNamesEqual("Path", "PATH"));
  EXPECT_FALSE(platform::getEnv("TARNEL_TEST_UNSET"));

  // The machine's own variables, whatever the process's say.
  EXPECT_FALSE(platform::machineEnv("TARNEL_TEST_VARIABLE"));
  // PATHEXT is saved, replaced and put back before anything is asserted, so a failed check cannot
  // leave ".planted" behind for later tests.
  std::string extensions = platform::getEnv("PATHEXT").value_or("");
  platform::setEnv("PATHEXT", ".planted");
  auto machineExtensions = platform::machineEnv("pathext");
  platform::setEnv("PATHEXT", extensions);
  ASSERT_TRUE(machineExtensions);
  // Had machineEnv read the process's environment, it would have returned ".planted", which
  // contains neither spelling.
  EXPECT_THAT(*machineExtensions, testing::AnyOf(HasSubstr(".exe"), HasSubstr(".EXE")));
}

}  // namespace
