// Runs the built release tool and programs like it in a scratch folder of their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tooltest {

inline const std::string tool = TARNEL_TOOLS_DIR "/tarnel-release";

struct Ran {
  int code;
  std::string output;  // standard output and error together
};

// run starts `program` with `args` (no shell between) and the test's environment plus `env`.
Ran run(const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::string>& env = {});
// release runs the release tool.
Ran release(const std::vector<std::string>& args);

// shell runs a sh command line and returns its exit status.
int shell(const std::string& command);

std::string readAll(const std::string& path);
// writeAll writes `bytes` to `path`, making its parent folders.
void writeAll(const std::string& path, std::string_view bytes);
// filesUnder lists the files under `dir`, relative and sorted.
std::vector<std::string> filesUnder(const std::string& dir);

// Scratch is a fresh folder, removed with everything in it at the end.
struct Scratch {
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string path(std::string_view rel) const { return dir + "/" + std::string(rel); }
  std::string dir;
};

}  // namespace tooltest
