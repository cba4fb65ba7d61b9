#include "support/process.h"

#include "agent/platform/platform.h"
#include "support/sink.h"

namespace testsupport {

Ran run(const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::string>& env) {
  StringSink sink;
  auto exited = platform::runProcess({program, args, env, true}, sink);
  if (!exited) return {-1, exited.error().message()};
  return {static_cast<int>(exited->code), sink.got};
}

std::vector<std::string> withEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env = platform::environment();
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace testsupport
