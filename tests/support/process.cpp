/*
 * Runs a program through the platform layer, collecting its output in memory, and builds
 * environments for it.
 */
#include "support/process.h"

#include "agent/base/io.h"
#include "agent/platform/platform.h"

namespace testsupport {

Ran run(const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::string>& env) {
  base::StringWriter sink;
  auto exited = platform::runProcess({program, args, env, true}, sink);
  // A failure to run becomes code -1 with the error's message in place of output.
  if (!exited) return {-1, exited.error().message()};
  return {static_cast<int>(exited->code), sink.bytes};
}

std::vector<std::string> withEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env = platform::environment();
  // Entries are appended, not merged, so a name in both lists appears twice.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace testsupport
