// Runs the Windows build's programs under Wine, in one Wine prefix that the test programs of a
// build share: the prefix's System32 holds the test stand-ins for powershell.exe and
// shutdown.exe, every program is started through exitcode.exe, which reports the whole 32-bit
// exit code, and each run gets the temporary directory its test gives, so tests can run side
// by side.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"

namespace wine {

struct Outcome {
  uint32_t code;       // the program's exit code as Windows gave it
  std::string output;  // what wine and the program said besides the code
};

struct Run {
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value", over the clean environment of every run
  std::string tempDir;           // a Linux path: the program's TEMP and TMP
  bool limited = false;          // under the limited token of a standard user
};

class Prefix {
 public:
  // shared is the build's prefix, made by the first test that needs it (wineboot takes 10 to
  // 30 s) and kept in the build folder for later runs.
  static Prefix& shared();

  // run starts the Windows program `exe` (a Linux path) as `how` says.
  Outcome run(const std::string& exe, const Run& how) const;
  // tool runs `program` (a Linux path, or a program of the prefix's system folder) straight
  // under wine, for the tests' own helpers: its exit code comes through whole only below 256.
  testsupport::Ran tool(const std::string& program, const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {}) const;

  Prefix(const Prefix&) = delete;
  Prefix& operator=(const Prefix&) = delete;

 private:
  Prefix();
  std::vector<std::string> environment(const std::vector<std::string>& extra) const;

  std::string prefix_;
};

// pack makes `folder` hold `files` (name → content) and packs the Windows program with it as
// its payload into `folder`.exe, as a release engineer does; it returns that file's path.
std::string pack(const std::string& folder, const std::map<std::string, std::string>& files);

// Signer signs packed setups as a release engineer does, with osslsigncode and a code-signing
// certificate of a throwaway certificate authority. It makes both in `dir`: ca.pem and ca.key,
// signing.pem and signing.key.
class Signer {
 public:
  explicit Signer(std::string dir);
  // sign signs `in` into `out`, as the README shows.
  testsupport::Ran sign(const std::string& in, const std::string& out) const;

 private:
  std::string dir_;
};

// lines splits a program's output or a log into its lines, without their CR LF or LF.
std::vector<std::string> lines(const std::string& text);

// windowsPath is the Windows path of a Linux path under Wine's Z: drive.
std::string windowsPath(const std::string& linuxPath);
// linuxPath is the Linux path of a Windows path on Wine's Z: drive ("" for any other).
std::string linuxPath(const std::string& windowsPath);

}  // namespace wine
