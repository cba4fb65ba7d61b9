// A private tmux server that runs one terminal program, so that a test can type into it and
// read its screen as a person would.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace e2e {

class Tmux {
 public:
  Tmux();
  // The destructor kills this server, whatever still runs in it.
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // program is the path of tmux on PATH, or empty when it is not installed.
  static std::string program();

  // start runs the sh command line `command` in a new session of `columns` by `rows`.
  bool start(const std::string& command, int columns = 100, int rows = 40);
  // screen is the pane's visible text, one line a row.
  std::string screen();
  // waitFor polls the screen until it shows `text` (testsupport::patience at most).
  bool waitFor(std::string_view text);
  // keys types keys given by tmux's key names ("Enter", "Escape", "Tab") or as literal text.
  bool keys(const std::vector<std::string>& names);
  // keysTaken waits until the program has read every key typed. A lone Escape is still to be
  // told apart from the start of a longer key then: type a key after it.
  bool keysTaken();

 private:
  bool tmux(const std::vector<std::string>& args, std::string* out = nullptr);
  std::string socket_;
  std::string socketPath_;  // the server's socket file
};

}  // namespace e2e
