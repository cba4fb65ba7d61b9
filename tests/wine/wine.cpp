#include "wine/wine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "support/files.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace wine {

namespace {

const std::string standins = TARNEL_WINDOWS_BUILD_DIR "/standins";
const std::string setupExe = TARNEL_WINDOWS_BUILD_DIR "/tarnel-setup.exe";
const std::string releaseTool = TARNEL_TOOLS_DIR "/tarnel-release";
const std::string prefixDir = TARNEL_WINE_PREFIX_DIR;

std::string nameOf(const std::string& entry) {
  return entry.substr(0, entry.find('='));
}

// Variables that would change what Wine or the programs under it do: the proxy variables
// (Wine passes the environment through), the display (the tests run without windows), and
// those of the program's own that a test sets when it wants them.
bool passedOn(const std::string& entry) {
  std::string name = nameOf(entry);
  for (const char* dropped :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY",
        "all_proxy", "ALL_PROXY", "DISPLAY", "WAYLAND_DISPLAY", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    if (name == dropped) return false;
  }
  return !name.starts_with("WINE") && !name.starts_with("TARNEL_");
}

// replaceFile puts `from` at `to` in one step, so a run that starts the old one meanwhile
// never sees half a file.
void replaceFile(const std::string& from, const std::string& to) {
  fs::copy_file(from, to + ".new", fs::copy_options::overwrite_existing);
  fs::rename(to + ".new", to);
}

// FileLock holds an exclusive lock on a file while it lives.
class FileLock {
 public:
  explicit FileLock(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

}  // namespace

std::string pack(const std::string& folder, const std::map<std::string, std::string>& files) {
  for (const auto& [name, content] : files) testsupport::writeFile(folder + "/" + name, content);
  std::string exe = folder + ".exe";
  auto ran = testsupport::run(releaseTool,
                              {"pack", "--program", setupExe, "--folder", folder, "--out", exe},
                              testsupport::withEnvironment({}));
  EXPECT_EQ(ran.code, 0) << ran.output;
  return exe;
}

Signer::Signer(std::string dir) : dir_(std::move(dir)) {
  testsupport::writeFile(dir_ + "/signing.ext",
                         "basicConstraints = CA:FALSE\n"
                         "keyUsage = critical, digitalSignature\n"
                         "extendedKeyUsage = codeSigning\n");
  testsupport::Ran made = testsupport::shellOutput(
      "cd '" + dir_ +
      "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-subj '/CN=Tarnel Test CA' -days 2 -keyout ca.key -out ca.pem 2>&1 && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-subj '/CN=Tarnel Test Signing' -keyout signing.key -out signing.csr 2>&1 && "
      "openssl x509 -req -in signing.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile signing.ext -out signing.pem 2>&1");
  EXPECT_EQ(made.code, 0) << made.output;
}

testsupport::Ran Signer::sign(const std::string& in, const std::string& out) const {
  return testsupport::shellOutput("osslsigncode sign -certs '" + dir_ + "/signing.pem' -key '" +
                                  dir_ + "/signing.key' -n 'Tarnel Setup' -in '" + in + "' -out '" +
                                  out + "'");
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    at = end + 1;
  }
  return out;
}

std::string windowsPath(const std::string& linuxPath) {
  std::string out = "Z:" + linuxPath;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string linuxPath(const std::string& windowsPath) {
  if (!windowsPath.starts_with("Z:\\")) return "";
  std::string out = windowsPath.substr(2);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

Prefix& Prefix::shared() {
  static Prefix prefix;
  return prefix;
}

Prefix::Prefix() : prefix_(prefixDir) {
  FileLock lock(prefixDir + ".lock");
  if (!fs::exists(prefix_ + "/.ready")) fs::remove_all(prefix_);
  fs::create_directories(prefix_);
  // One wine server for the prefix that outlives each program by half a minute, so that each
  // start is a warm one (a second server for the same prefix ends at once). The server and the
  // prefix's services, which wineboot starts, are started here, away from any test's output:
  // started by a test's program, they would keep its output pipe open.
  std::string quiet = " </dev/null >/dev/null 2>&1";
  std::string wine = "WINEPREFIX='" + prefix_ + "' WINEDEBUG=-all ";
  testsupport::shell(wine + "wineserver -p30" + quiet);
  if (fs::exists(prefix_ + "/.ready")) {
    testsupport::shell(wine + "wineboot" + quiet);
  } else {
    // Mono and Gecko are not needed, and their installers would ask.
    int booted = testsupport::shell(wine + "WINEDLLOVERRIDES=mscoree,mshtml= wineboot -i" + quiet);
    EXPECT_EQ(booted, 0) << "wineboot -i failed";
    if (booted == 0) testsupport::writeFile(prefix_ + "/.ready", "");
  }
  std::string system32 = prefix_ + "/drive_c/windows/system32";
  replaceFile(standins + "/powershell.exe", system32 + "/WindowsPowerShell/v1.0/powershell.exe");
  replaceFile(standins + "/shutdown.exe", system32 + "/shutdown.exe");
  // Wine runs its own shutdown.exe in place of a file of that name in System32 unless told;
  // without a window manager, which never runs here, it waits about two seconds for one
  // whenever it closes a window; and it has no machine-wide module path for PowerShell among
  // the system's variables, where Windows keeps one.
  const std::string modulePath =
      "'HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment' /v PSModulePath /d "
      "'C:\\Program Files\\WindowsPowerShell\\Modules;"
      "C:\\windows\\system32\\WindowsPowerShell\\v1.0\\Modules'";
  for (const std::string& setting :
       {std::string("'HKCU\\Software\\Wine\\DllOverrides' /v shutdown.exe /d native"),
        std::string("'HKCU\\Software\\Wine\\X11 Driver' /v Managed /d N"), modulePath}) {
    EXPECT_EQ(testsupport::shell(wine + "wine reg add " + setting + " /f" + quiet), 0) << setting;
  }
}

std::vector<std::string> Prefix::environment(const std::vector<std::string>& extra) const {
  std::vector<std::string> env{"WINEPREFIX=" + prefix_};
  for (const std::string& e : testsupport::withEnvironment({})) {
    if (passedOn(e)) env.push_back(e);
  }
  bool debugGiven = std::any_of(extra.begin(), extra.end(),
                                [](const std::string& e) { return nameOf(e) == "WINEDEBUG"; });
  if (!debugGiven) env.push_back("WINEDEBUG=-all");
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

Outcome Prefix::run(const std::string& exe, const Run& how) const {
  std::vector<std::string> argv{standins + "/exitcode.exe"};
  if (how.limited) argv.push_back("--limited");
  argv.push_back(windowsPath(exe));
  argv.insert(argv.end(), how.args.begin(), how.args.end());
  std::vector<std::string> extra = how.env;
  if (!how.tempDir.empty()) extra.push_back("EXITCODE_TEMP=" + windowsPath(how.tempDir));
  auto ran = testsupport::run("/usr/bin/wine", argv, environment(extra));
  // exitcode.exe prints the code on a line of its own, the last but for what a program's X
  // connection may still report as it closes; the rest is wine's or the program's own.
  std::string out = ran.output;
  size_t end = out.size();
  while (end > 0) {
    size_t start = out.find_last_of('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = out.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
      EXPECT_EQ(ran.code, 0) << "exitcode.exe said: " << ran.output;
      return {static_cast<uint32_t>(std::stoul(line)), out.erase(start, end - start)};
    }
    end = start == 0 ? 0 : start - 1;
  }
  ADD_FAILURE() << "exitcode.exe said: " << ran.output;
  return {0u, out};
}

testsupport::Ran Prefix::tool(const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::string>& env) const {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::run("/usr/bin/wine", argv, environment(env));
}

}  // namespace wine
