#include "tmux.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>

#include "agent/platform/platform.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/wait.h"

namespace e2e {

Tmux::Tmux() {
  static std::atomic<int> count{0};
  socket_ = "tarnel-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(count++);
  // Where tmux puts the socket of a server named with -L.
  const char* dir = std::getenv("TMUX_TMPDIR");
  socketPath_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/tmux-" +
                std::to_string(::getuid()) + "/" + socket_;
}

Tmux::~Tmux() {
  tmux({"kill-server"});
  ::unlink(socketPath_.c_str());  // the server leaves its socket file behind
}

std::string Tmux::program() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/tmux";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

bool Tmux::tmux(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> all{"-L", socket_, "-f", "/dev/null"};
  all.insert(all.end(), args.begin(), args.end());
  // A test run inside tmux must not reach the server it runs in.
  std::vector<std::string> env;
  for (const std::string& e : platform::environment()) {
    if (!e.starts_with("TMUX=") && !e.starts_with("TMUX_PANE=")) env.push_back(e);
  }
  testsupport::Ran ran = testsupport::run(program(), all, env);
  if (out != nullptr) *out = ran.output;
  return ran.code == 0;
}

bool Tmux::start(const std::string& command, int columns, int rows) {
  return tmux({"new-session", "-d", "-s", "main", "-x", std::to_string(columns), "-y",
               std::to_string(rows), command});
}

std::string Tmux::screen() {
  std::string text;
  if (!tmux({"capture-pane", "-p", "-t", "main"}, &text)) return "";
  return text;
}

bool Tmux::waitFor(std::string_view text) {
  return testsupport::eventually([&] { return screen().contains(text); });
}

bool Tmux::keys(const std::vector<std::string>& names) {
  std::vector<std::string> args{"send-keys", "-t", "main"};
  args.insert(args.end(), names.begin(), names.end());
  return tmux(args);
}

bool Tmux::keysTaken() {
  // tmux writes a pane's keys at its event loop's next turn after it handled send-keys, so by
  // the time it answers a later command they are on the pane's terminal.
  std::string tty;
  if (!tmux({"display-message", "-p", "-t", "main", "#{pane_tty}"}, &tty)) return false;
  while (!tty.empty() && tty.back() == '\n') tty.pop_back();
  int fd = ::open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool taken = testsupport::inputTaken(fd);
  ::close(fd);
  return taken;
}

}  // namespace e2e
