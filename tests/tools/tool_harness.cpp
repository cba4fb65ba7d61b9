#include "tool_harness.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "agent/platform/platform.h"

namespace fs = std::filesystem;

namespace tooltest {

namespace {

struct StringSink : base::Writer {
  std::string got;
  base::Status write(std::string_view b) override {
    got += b;
    return {};
  }
};

}  // namespace

Ran run(const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::string>& env) {
  std::vector<std::string> environment = platform::environment();
  environment.insert(environment.end(), env.begin(), env.end());
  StringSink sink;
  auto exited = platform::runProcess({program, args, environment, true}, sink);
  if (!exited) return {-1, exited.error().message()};
  return {static_cast<int>(exited->code), sink.got};
}

Ran release(const std::vector<std::string>& args) {
  return run(tool, args);
}

int shell(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readAll(const std::string& path) {
  auto data = platform::readFile(path);
  return data ? *data : "<" + data.error().message() + ">";
}

void writeAll(const std::string& path, std::string_view bytes) {
  ASSERT_TRUE(platform::makeDirs(fs::path(path).parent_path().string()));
  auto f = platform::createFile(path, 0644, platform::Create::truncate);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f->write(bytes));
  ASSERT_TRUE(f->close());
}

std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory()) files.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

Scratch::Scratch() {
  auto made = platform::makeUniqueDir(platform::tempDir(), "tarnel-tools-");
  EXPECT_TRUE(made) << made.error().message();
  if (made) dir = *made;
}

Scratch::~Scratch() {
  if (!dir.empty()) platform::removeTree(dir);
}

}  // namespace tooltest
