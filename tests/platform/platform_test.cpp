#include "agent/platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "agent/base/io.h"
#include "support/child.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

// Windows 10 takes the superscript digits as device numbers too (Wine does not).
TEST(DeviceNames, SuperscriptDigitsNumberDevicesAsOnWindowsTen) {
  EXPECT_TRUE(platform::isDosDeviceName("LPT\u00b9"));
  EXPECT_TRUE(platform::isDosDeviceName("COM\u00b3"));
  EXPECT_FALSE(platform::isDosDeviceName("COM\u00b4"));
}

TEST(LogFile, RefusesAPlantedLinkAndTruncatesARegularFile) {
  testsupport::TempDir scratch("tarnel-platform-");
  std::string dir = scratch.path();
  std::string target = dir + "/target";
  std::string log = dir + "/tarnel-setup.log";
  ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0);
  auto linked = platform::createLog(log);
  EXPECT_FALSE(linked);
  EXPECT_FALSE(platform::exists(target));

  ASSERT_EQ(::unlink(log.c_str()), 0);
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  EXPECT_FALSE(platform::createLog(log));  // neither blocks nor opens a FIFO

  ASSERT_EQ(::unlink(log.c_str()), 0);
  {
    auto f = platform::createFile(log, 0644, platform::Create::truncate);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write("old run\n"));
  }
  auto f = platform::createLog(log);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(*f->size(), 0u);
}

// A log file that another user made, or one with a second name, may be read by others: it is
// replaced by a new file, and what it held is never written.
TEST(LogFile, ReplacesAnotherUsersFileOrOneWithAnotherName) {
  testsupport::TempDir scratch("tarnel-platform-");
  std::string log = scratch.path() + "/tarnel-setup.log";
  std::string second = scratch.path() + "/second";
  for (bool linked : {false, true}) {
    if (!linked && ::geteuid() != 0) continue;  // giving a file away needs root
    ::unlink(log.c_str());
    ::unlink(second.c_str());
    {
      auto f = platform::createFile(log, 0666, platform::Create::exclusive);
      ASSERT_TRUE(f && f->write("theirs"));
    }
    if (linked) {
      ASSERT_EQ(::link(log.c_str(), second.c_str()), 0);
    } else {
      ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
    }
    int planted = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(planted, 0);
    {
      auto f = platform::createLog(log);
      ASSERT_TRUE(f) << linked << ": " << f.error().message();
      ASSERT_TRUE(f->write("ours"));
    }
    char held[16] = {};
    EXPECT_EQ(::pread(planted, held, sizeof held, 0), 6) << linked;
    EXPECT_EQ(std::string(held), "theirs") << linked;
    ::close(planted);
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid()) << linked;
    EXPECT_EQ(st.st_nlink, 1u) << linked;
    EXPECT_EQ(*platform::readFile(log), "ours") << linked;
  }
}

TEST(Files, UniqueDirectoryIsPrivate) {
  testsupport::TempDir scratch("tarnel-platform-");
  std::string dir = scratch.path();
  auto made = platform::makeUniqueDir(dir, "tarnel-setup-");
  ASSERT_TRUE(made);
  struct stat st;
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(made->rfind(dir + "/tarnel-setup-", 0), 0u);
}

TEST(Files, PrivateDirectoryGoesWithEverythingInItButNotWhatALinkNames) {
  testsupport::TempDir scratch("tarnel-platform-");
  testsupport::writeFile(scratch.path("outside/kept"), "kept");
  std::string path;
  {
    auto dir = platform::makePrivateDir(scratch.path(), "tarnel-setup-");
    ASSERT_TRUE(dir) << dir.error().message();
    path = dir->path();
    EXPECT_EQ(path.rfind(scratch.path() + "/tarnel-setup-", 0), 0u);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(platform::makeDirs(path + "/a/b"));
    ASSERT_TRUE(platform::createFile(path + "/a/b/read-only", 0444, platform::Create::exclusive));
    ASSERT_EQ(::symlink(scratch.path("outside").c_str(), (path + "/link").c_str()), 0);
  }
  EXPECT_FALSE(platform::exists(path));
  EXPECT_EQ(testsupport::readFile(scratch.path("outside/kept")), "kept");
}

TEST(Files, APrivateDirectoryRenamedAwayLeavesWhatTookItsName) {
  testsupport::TempDir scratch("tarnel-platform-");
  std::string path;
  {
    auto dir = platform::makePrivateDir(scratch.path(), "tarnel-setup-");
    ASSERT_TRUE(dir) << dir.error().message();
    path = dir->path();
    // POSIX lets anyone who may write the parent rename it; the held directory is known apart.
    ASSERT_EQ(::rename(path.c_str(), scratch.path("moved").c_str()), 0);
    testsupport::writeFile(path + "/someone-elses", "theirs");
  }
  EXPECT_EQ(testsupport::readFile(path + "/someone-elses"), "theirs");
}

TEST(Files, MadeDirectoriesAre0755WhateverTheUmask) {
  testsupport::TempDir scratch("tarnel-platform-");
  for (mode_t mask : {0000, 0077}) {
    std::string top = scratch.path("umask-" + std::to_string(mask));
    mode_t old = ::umask(mask);
    base::Status made = platform::makeDirs(top + "/a/b");
    ::umask(old);
    ASSERT_TRUE(made) << made.error().message();
    for (const std::string& dir : {top, top + "/a", top + "/a/b"}) {
      struct stat st;
      ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
      EXPECT_EQ(st.st_mode & 07777, 0755u) << dir << " under umask " << mask;
    }
  }
}

TEST(TempDir, DropsTrailingSlashes) {
  ::setenv("TMPDIR", "/var/tmp//", 1);
  EXPECT_EQ(platform::tempDir(), "/var/tmp");
  ::setenv("TMPDIR", "/", 1);
  EXPECT_EQ(platform::tempDir(), "/");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(platform::tempDir(), "/tmp");
}

TEST(Process, InstallLockIsOneAtATimePerTemporaryDirectory) {
  testsupport::TempDir scratch("tarnel-platform-");
  ::setenv("TMPDIR", scratch.path().c_str(), 1);
  {
    auto first = platform::lockInstall("tarnel-setup");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->has_value());
    auto second = platform::lockInstall("tarnel-setup");
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_FALSE(second->has_value()) << "the lock is held";
  }
  auto again = platform::lockInstall("tarnel-setup");
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->has_value()) << "the lock went with its holder";
  EXPECT_TRUE(platform::exists(scratch.path("tarnel-setup.lock")));
}

TEST(Process, NoVariableIsTheMachinesOwnHere) {
  // Here the machine gives no variables of its own apart from the process's.
  EXPECT_TRUE(platform::getEnv("PATH"));
  EXPECT_FALSE(platform::machineEnv("PATH"));
}

TEST(Process, KnowsACopyThatItStartedItself) {
  // The test runner, not this program, started this process; a copy of it, this program.
  EXPECT_FALSE(platform::startedBySameProgram());
  testsupport::Child copy([] { return platform::startedBySameProgram() ? 0 : 1; });
  EXPECT_EQ(copy.wait(), 0);
}

using base::StringWriter;

TEST(Process, StandardErrorJoinsStandardOutput) {
  base::StringWriter sink;
  platform::Command cmd{"/bin/sh", {"-c", "echo out; echo err >&2; echo out again"}, {}, true};
  auto r = platform::runProcess(cmd, sink);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(sink.bytes, "out\nerr\nout again\n");
}

TEST(Process, StandardInputIsTheNullDevice) {
  testsupport::TempDir scratch("tarnel-platform-");
  auto log = platform::createLog(scratch.path("log"));
  ASSERT_TRUE(log);
  platform::Command cmd{
      "/bin/sh", {"-c", "if read x; then echo stdin-not-null; else echo null; fi"}, {}, true};
  base::StringWriter sink;
  ASSERT_TRUE(platform::runProcess(cmd, sink));
  ASSERT_TRUE(platform::runProcess(cmd, *log));
  EXPECT_EQ(sink.bytes, "null\n");
  EXPECT_EQ(*platform::readFile(scratch.path("log")), "null\n");
}

// A descriptor the caller left open without close-on-exec must not reach the child, whether its
// output goes through a pipe or straight into a file.
TEST(Process, ChildGetsOnlyTheStandardStreams) {
  testsupport::TempDir scratch("tarnel-platform-");
  std::string dir = scratch.path();
  std::string secret = dir + "/secret";
  ASSERT_TRUE(platform::createFile(secret, 0600, platform::Create::exclusive));
  int fd = ::open(secret.c_str(), O_RDONLY);
  ASSERT_GE(fd, 3);
  std::string probe = "for f in 0 1 2 " + std::to_string(fd) +
                      "; do [ -e /proc/$$/fd/$f ] && printf \"$f \"; done; true";
  platform::Command cmd{"/bin/sh", {"-c", probe}, {}, true};
  base::StringWriter sink;
  auto piped = platform::runProcess(cmd, sink);
  auto log = platform::createLog(dir + "/log");
  ASSERT_TRUE(log);
  auto direct = platform::runProcess(cmd, *log);
  ::close(fd);
  ASSERT_TRUE(piped);
  ASSERT_TRUE(direct);
  EXPECT_EQ(sink.bytes, "0 1 2 ");
  EXPECT_EQ(*platform::readFile(dir + "/log"), "0 1 2 ");
}

TEST(Process, MissingProgramIsAnErrorInTheSystemsWords) {
  base::StringWriter sink;
  auto r = platform::runProcess({"/nonexistent/powershell.exe", {}, {}, true}, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "start /nonexistent/powershell.exe: no such file or directory");
  auto missing = platform::readFile("/nonexistent/file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open /nonexistent/file: no such file or directory");
}

// Each case runs in a child process of its own, since init changes the whole process: the
// child says by its exit code which expectation failed (0: none).
TEST(Interruption, AStopSignalCancelsTheRunAndReachesTheWholeProcessGroup) {
  testsupport::TempDir scratch("tarnel-platform-");
  const std::string sleeper = scratch.path() + "/sleeper";
  // The program leaves a process of its own in the background, then stops its parent.
  const std::string script = "sleep 100 & echo $! > '" + sleeper + ".new' && mv '" + sleeper +
                             ".new' '" + sleeper + "'; kill -TERM $PPID; wait";
  testsupport::Child child([&] {
    platform::init();
    base::Context ctx;
    platform::Interruption interruption(ctx);
    base::StringWriter sink;
    auto exited = platform::runProcess({"/bin/sh", {"-c", script}, {}, true}, sink);
    if (!exited) return 10;
    if (exited->code != 128 + SIGTERM) return 11;
    if (!ctx.cancelled.load()) return 12;
    if (platform::stopSignal() != "SIGTERM") return 13;
    return 0;
  });
  EXPECT_EQ(child.wait(), 0);
  ASSERT_TRUE(std::filesystem::exists(sleeper));
  pid_t background = std::stoi(testsupport::readFile(sleeper));
  EXPECT_TRUE(testsupport::eventually([&] { return testsupport::processEnded(background); }));
  if (!testsupport::processEnded(background)) ::kill(background, SIGKILL);
}

TEST(Interruption, AProgramStartedAfterTheSignalIsStoppedAtOnce) {
  testsupport::Child child([] {
    platform::init();
    base::Context ctx;
    platform::Interruption interruption(ctx);
    ::kill(::getpid(), SIGINT);
    if (!testsupport::eventually([&] { return ctx.cancelled.load(); })) return 10;
    base::StringWriter sink;
    // Left alone it would outlast the test's patience.
    auto exited = platform::runProcess({"/bin/sleep", {"100"}, {}, true}, sink);
    if (!exited) return 11;
    if (exited->code != 128 + SIGINT) return 12;
    if (platform::stopSignal() != "SIGINT") return 13;
    return 0;
  });
  EXPECT_EQ(child.wait(), 0);
}

TEST(Interruption, WithoutOneAStopSignalEndsTheProgramAsBefore) {
  testsupport::Child child([] {
    platform::init();
    ::kill(::getpid(), SIGHUP);
    // Only the end of the process cuts this wait short.
    return testsupport::eventually([] { return false; }) ? 1 : 2;
  });
  EXPECT_EQ(child.wait(), -1);  // ended by the signal
  EXPECT_FALSE(child.running());
}

}  // namespace
