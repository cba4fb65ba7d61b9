#include "tool_harness.h"

#include <filesystem>

#include "agent/cmd/tarnel-setup/build_info.h"
#include "support/files.h"
#include "support/pe_builder.h"

namespace tooltest {

testsupport::Ran run(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
  return testsupport::run(program, args, testsupport::withEnvironment(env));
}

testsupport::Ran release(const std::vector<std::string>& args) {
  return run(tool, args);
}

Tree snapshot(const std::string& dir) {
  namespace fs = std::filesystem;
  Tree tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rel = it->path().lexically_relative(dir).generic_string();
    if (it->is_symlink()) {
      tree[rel] = "link to " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      tree[rel] = "folder";
    } else {
      tree[rel] = testsupport::readFile(it->path().string());
    }
  }
  return tree;
}

std::string privateKeyPem() {
  return "-----BEGIN PRIVATE KEY-----\n"
         "MC4CAQAwBQYDK2VwBCIEIL+RHVVDHpoFZKxbsbZTTPHGK2ufBV9pmtBgBtphzYUk\n"
         "-----END PRIVATE KEY-----\n";
}

std::string minimalPe() {
  std::string pe = testsupport::peImage();
  std::string record =
      std::string(setup::buildInfoTag) + "version=9.9.9\nbase=https://pe.example\n";
  pe.replace(testsupport::peSectionAt, record.size() + 1, record.c_str(), record.size() + 1);
  return pe;
}

}  // namespace tooltest
