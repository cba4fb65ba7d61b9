// Writers of one served tree: publish and promote take turns through the tree's lock and check
// the tree as the writer before them left it, the next writer removes the staging folders of a
// killed one, and a staging folder that cannot serve is refused before any work.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "release_fixture.h"
#include "support/child.h"
#include "support/files.h"
#include "support/process.h"
#include "support/wait.h"
#include "tool_harness.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::Ran;
using testsupport::readFile;

class TreeWriters : public tooltest::ReleaseFixture {
 protected:
  void TearDown() override { releaseLock(); }

  // holdLock takes the tree's lock as a writer does, with this process's id in it.
  void holdLock() {
    lock = ::open(s.path(".site.tarnel-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    std::string pid = std::to_string(::getpid()) + "\n";
    ASSERT_EQ(::write(lock, pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));
  }

  void releaseLock() {
    if (lock >= 0) ::close(lock);
    lock = -1;
  }

  // start runs `command` (publish or promote) of `version` to `target` in a child process,
  // its output into `log`.
  std::unique_ptr<testsupport::Child> start(const std::string& command, const std::string& version,
                                            const std::string& target, const std::string& log) {
    std::vector<std::string> args = releaseArgs(command, version, target, "keys", "keys");
    args.insert(args.begin(), tooltest::tool);
    if (command == "publish") {
      std::vector<std::string> files = builds();
      args.insert(args.end(), files.begin(), files.end());
    }
    return std::make_unique<testsupport::Child>([args, log]() mutable {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) return 126;
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      return 127;
    });
  }

  // waiting waits until the writer logging into `log` says that it waits for the lock.
  bool waiting(const std::string& log) {
    std::string says = "waiting for another writer (process " + std::to_string(::getpid()) +
                       ") to finish changing " + s.path("site");
    return testsupport::eventually(
        [&] { return testsupport::readFileIfAny(log).find(says) != std::string::npos; });
  }

  int lock = -1;
};

// stopped reports whether process `pid` is stopped by a signal.
bool stopped(pid_t pid) {
  std::string stat = testsupport::readFileIfAny("/proc/" + std::to_string(pid) + "/stat");
  size_t end = stat.rfind(')');
  return end != std::string::npos && stat.compare(end, 4, ") T ") == 0;
}

TEST_F(TreeWriters, ASecondWriterFailsAtOnceWithNoWait) {
  ASSERT_EQ(publish("1.4.2", "beta").code, 0);
  holdLock();
  std::string says = "another writer (process " + std::to_string(::getpid()) + ") is changing " +
                     s.path("site") + ": run this again once it is done, or without --no-wait";
  refused([&] { return publish("1.4.3", "beta", {"--no-wait"}); }, says);
  refused(
      [&] {
        std::vector<std::string> args = releaseArgs("promote", "1.4.2", "stable", "keys", "keys");
        args.push_back("--no-wait");
        return tooltest::release(args);
      },
      says);
}

// The first writer checks beta, makes its release and waits for the lock; meanwhile a second
// writer moves beta to a newer version. The first then finds beta as the second left it.
TEST_F(TreeWriters, AWriterChecksTheTargetAsTheWriterBeforeItLeftIt) {
  ASSERT_EQ(publish("2.1.0", "beta").code, 0);
  ASSERT_EQ(publish("3.0.5", "alpha").code, 0);
  struct Case {
    std::string command, version, newest;
  } cases[] = {{"publish", "3.0.0", "3.0.1"}, {"promote", "3.0.5", "3.0.6"}};
  for (const Case& c : cases) {
    holdLock();
    std::string log = s.path(c.command + ".log");
    auto first = start(c.command, c.version, "beta", log);
    ASSERT_TRUE(waiting(log)) << testsupport::readFileIfAny(log);
    // Stopped while it waits, it cannot take the lock before the second writer does.
    ASSERT_EQ(::kill(first->pid(), SIGSTOP), 0);
    ASSERT_TRUE(testsupport::eventually([&] { return stopped(first->pid()); }));
    releaseLock();
    Ran second = publish(c.newest, "beta");
    ASSERT_EQ(second.code, 0) << second.output;
    ASSERT_EQ(::kill(first->pid(), SIGCONT), 0);
    EXPECT_EQ(first->wait(), 1) << readFile(log);
    EXPECT_THAT(readFile(log),
                HasSubstr(c.version + " is older than " + c.newest + ", which beta names now"));
    EXPECT_THAT(readFile(log), Not(HasSubstr("beta: ")));
    EXPECT_EQ(check("beta")->version, c.newest);
    EXPECT_THAT(stagingFolders(), IsEmpty());
  }
}

TEST_F(TreeWriters, TheNextWriterRemovesWhatAKilledWriterLeft) {
  ASSERT_EQ(publish("1.4.2", "stable").code, 0);
  holdLock();
  std::string log = s.path("killed.log");
  auto killed = start("publish", "1.4.3", "stable", log);
  ASSERT_TRUE(waiting(log)) << testsupport::readFileIfAny(log);
  ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);
  EXPECT_EQ(killed->wait(), -1);
  releaseLock();
  std::vector<std::string> left = stagingFolders();
  ASSERT_EQ(left.size(), 1u);

  Ran next = publish("1.4.3", "stable");
  ASSERT_EQ(next.code, 0) << next.output;
  EXPECT_THAT(next.output, HasSubstr("removed 1 staging folder that killed writers left ("));
  EXPECT_THAT(next.output, HasSubstr("): " + s.path(left[0]) + "\n"));
  EXPECT_THAT(stagingFolders(), IsEmpty());
}

TEST_F(TreeWriters, AStagingFolderOnAnotherFileSystemBeforeAnyWork) {
  struct stat tree {
  }, other{};
  ASSERT_EQ(::stat(s.path().c_str(), &tree), 0);
  if (::stat("/dev/shm", &other) != 0 || other.st_dev == tree.st_dev) {
    GTEST_SKIP() << "no other file system at /dev/shm";
  }
  ASSERT_EQ(publish("1.4.2", "stable").code, 0);
  std::string staging = "/dev/shm/tarnel-staging-" + std::to_string(::getpid());
  refused(
      [&] {
        return publish("1.4.3", "stable", {"--staging", staging});
      },
      "the staging folder " + staging + " is on another file system than " + s.path("site"));
  EXPECT_FALSE(std::filesystem::exists(staging));
}

}  // namespace
