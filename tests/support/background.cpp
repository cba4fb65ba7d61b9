/*
 * Runs a helper program beside a test, with pipes on its standard input and output and its
 * standard error in a log file. The constructor starts it, firstLine waits for its first line of
 * output, and stop or the destructor ends it. A pid_ of -1 means that no child is left to signal
 * or reap.
 */
#include "support/background.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace testsupport {

Background::Background(const std::vector<std::string>& argv, const std::string& logPath) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child, which could otherwise never see
  // the end of its input. The dup2 copies at 0 and 1 lose the flag and stay open.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // posix_spawnp returns the error number and does not report it through errno.
  int err = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  output_ = out[0];
  if (err != 0) {
    pid_ = -1;
    ADD_FAILURE() << "start " << argv[0] << ": " << std::strerror(err);
  }
}

Background::~Background() {
  stop();
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
}

// Reads byte by byte, so output after the line feed stays in the pipe. The deadline covers the
// whole line; a timeout or the end of output gives nullopt, even after part of a line.
std::optional<std::string> Background::firstLine(std::chrono::milliseconds deadline) {
  using Clock = std::chrono::steady_clock;
  auto end = Clock::now() + deadline;
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    pollfd p{output_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return std::nullopt;
    }
    char c;
    ssize_t n = ::read(output_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

void Background::stop() {
  // This makes a second call harmless, and kill with -1 would signal every process it may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace testsupport
