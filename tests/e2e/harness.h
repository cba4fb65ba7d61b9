// Runs the built setup program the way a user or a deployment tool does: a copy of the program
// with a payload appended, a fresh temporary directory and a SystemRoot folder whose
// powershell.exe records how it was started.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/temp_dir.h"

namespace e2e {

struct Outcome {
  int code;            // exit status
  std::string output;  // what the program wrote to standard output and error
};

class Harness {
 public:
  Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // root is the scratch folder that holds everything of one test.
  const std::string& root() const { return root_.path(); }
  // tmp is the TMPDIR the program gets.
  const std::string& tmp() const { return tmp_; }
  std::string logPath() const { return tmp_ + "/tarnel-setup.log"; }
  std::string log() const;

  // writeFile writes `content` at root/rel, making parents.
  std::string writeFile(const std::string& rel, const std::string& content, int mode = 0644);
  // zipFolder makes a ZIP of everything under root/rel with Info-ZIP's zip.
  std::string zipFolder(const std::string& rel);
  // zipEntries makes a ZIP of name → content (testsupport::zipOf), names stored as given.
  std::string zipEntries(const std::map<std::string, std::string>& entries);
  // program makes a copy of the built setup with `zip` appended (none when empty).
  std::string program(const std::string& zip);

  // run starts `program` with `args` and the harness's environment plus `env`.
  Outcome run(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& env = {});

  // start starts `program` as run does, without waiting for it; its output goes nowhere.
  std::unique_ptr<testsupport::Child> start(const std::string& program,
                                            const std::vector<std::string>& args,
                                            const std::vector<std::string>& env = {});
  // startStoppedAtExec starts `program` as start does, but traced, so that it stops as soon as
  // it is executed, before it runs any code of its own. It returns the stopped process, which
  // the caller detaches and waits for, or -1 where tracing is refused.
  pid_t startStoppedAtExec(const std::string& program, const std::vector<std::string>& args);
  // recordDir is the folder where the fake powershell.exe records, named to scripts by
  // TARNEL_FAKE_RECORD.
  const std::string& recordDir() const { return record_; }

  // recorded is what the fake powershell.exe recorded ("args", "env", "cwd").
  std::string recorded(const std::string& what) const;
  // unpackDirsLeft lists tarnel-setup-* entries left in the temporary directory.
  std::vector<std::string> unpackDirsLeft() const;

  std::string systemRoot;

 private:
  std::vector<std::string> environment(const std::vector<std::string>& env) const;
  testsupport::TempDir root_{"tarnel-e2e-"};
  std::string tmp_, record_;
};

}  // namespace e2e
