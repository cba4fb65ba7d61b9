#include "harness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/platform/platform.h"

namespace fs = std::filesystem;

namespace e2e {

namespace {

struct StringSink : base::Writer {
  std::string got;
  base::Status write(std::string_view b) override {
    got += b;
    return {};
  }
};

int shell(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Harness::Harness() {
  char tmpl[] = "/tmp/tarnel-e2e-XXXXXX";
  root_ = ::mkdtemp(tmpl);
  tmp_ = root_ + "/tmp dir";  // a space, so quoting mistakes show
  record_ = root_ + "/record";
  systemRoot = root_ + "/Windows";
  fs::create_directories(tmp_);
  fs::create_directories(record_);
  fs::copy(std::string(TARNEL_SOURCE_DIR) + "/tests/fixtures/SystemRoot", systemRoot,
           fs::copy_options::recursive);
}

Harness::~Harness() {
  fs::remove_all(root_);
}

std::string Harness::log() const {
  return readAll(logPath());
}

std::string Harness::writeFile(const std::string& rel, const std::string& content, int mode) {
  std::string path = root_ + "/" + rel;
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
  return path;
}

std::string Harness::zipFolder(const std::string& rel) {
  std::string zip = root_ + "/" + rel + ".zip";
  EXPECT_EQ(shell("cd '" + root_ + "/" + rel + "' && zip -qr '" + zip + "' ."), 0);
  return zip;
}

std::string Harness::zipEntries(const std::map<std::string, std::string>& entries) {
  std::string zip = root_ + "/entries.zip";
  std::string script = root_ + "/make_zip.py";
  std::ofstream py(script);
  py << "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    for i in range(2, len(sys.argv), 2):\n"
        "        z.writestr(sys.argv[i], open(sys.argv[i + 1], 'rb').read())\n";
  py.close();
  std::string command = "python3 '" + script + "' '" + zip + "'";
  int n = 0;
  for (const auto& [name, content] : entries) {
    std::string file = writeFile("entry-content/" + std::to_string(n++), content);
    command += " '" + name + "' '" + file + "'";
  }
  EXPECT_EQ(shell(command), 0);
  return zip;
}

std::string Harness::program(const std::string& zip) {
  std::string exe = root_ + "/tarnel-setup.exe";
  fs::copy_file(TARNEL_SETUP_BINARY, exe, fs::copy_options::overwrite_existing);
  if (!zip.empty()) {
    std::ofstream out(exe, std::ios::binary | std::ios::app);
    out << readAll(zip);
  }
  return exe;
}

Outcome Harness::run(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
  std::vector<std::string> environment{
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "TMPDIR=" + tmp_,
      "SystemRoot=" + systemRoot,
      "TARNEL_FAKE_RECORD=" + record_,
  };
  environment.insert(environment.end(), env.begin(), env.end());
  StringSink sink;
  auto exited = platform::runProcess({program, args, environment, true}, sink);
  EXPECT_TRUE(exited) << exited.error().message();
  return {exited ? static_cast<int>(exited->code) : -1, sink.got};
}

std::string Harness::recorded(const std::string& what) const {
  return readAll(record_ + "/powershell." + what);
}

std::vector<std::string> Harness::unpackDirsLeft() const {
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp_)) {
    std::string name = e.path().filename();
    if (name.rfind("tarnel-setup-", 0) == 0) left.push_back(name);
  }
  return left;
}

}  // namespace e2e
