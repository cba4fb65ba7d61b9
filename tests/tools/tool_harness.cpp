#include "tool_harness.h"

namespace tooltest {

testsupport::Ran run(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
  return testsupport::run(program, args, testsupport::withEnvironment(env));
}

testsupport::Ran release(const std::vector<std::string>& args) {
  return run(tool, args);
}

}  // namespace tooltest
