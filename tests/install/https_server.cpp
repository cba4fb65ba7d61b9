/*
 * Runs a local HTTPS server for the install tests, with a throwaway certificate authority behind
 * it. The constructor obtains the CA, starts a Python script in the background and waits for it to
 * leave its ports and process id in a file. Later exchanges also go through the server's scratch
 * directory, where routes and served files are written and the request log is read back. Servers
 * in one process share the CA directory, but each removes its own.
 */
#include "install/https_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/platform/platform.h"

namespace testsupport {

namespace {

const std::string script = TARNEL_SOURCE_DIR "/tests/install/https_server.py";

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes a sibling ".tmp" file and renames it over the target, so a process polling for the path
// finds the old content or the complete new one, not a half-written file.
void writeText(const std::string& path, std::string_view bytes) {
  std::ofstream out(path + ".tmp", std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  std::rename((path + ".tmp").c_str(), path.c_str());
}

std::string makeCA() {
  std::string dir = scratchDir();
  // -nodes leaves the private keys unencrypted, since openssl would otherwise stop and ask for a
  // passphrase.
  std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  writeText(dir + "/server.ext",
            "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
            "extendedKeyUsage=serverAuth\n");
  std::string cmd = "cd " + dir + " && openssl req -x509 " + ec +
                    " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Fetch Test CA' &&"
                    " openssl req " +
                    ec +
                    " -keyout server.key -out server.csr -subj '/CN=127.0.0.1' &&"
                    " openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                    " -days 2 -extfile server.ext -out server.pem";
  EXPECT_EQ(run("(" + cmd + ") >" + dir + "/openssl.log 2>&1"), 0)
      << readText(dir + "/openssl.log");
  return dir;
}

}  // namespace

int run(const std::string& command) {
  return std::system(command.c_str());
}

std::string scratchDir() {
  auto dir = platform::makeUniqueDir(platform::tempDir(), "tarnel-install-test-");
  EXPECT_TRUE(dir) << dir.error().message();
  return dir ? *dir : std::string();
}

// TempTree is a directory removed when the process ends.
struct TempTree {
  std::string dir;
  ~TempTree() { platform::removeTree(dir); }
};

const std::string& trustTestCA() {
  // The static runs openssl once per process, and its destructor deletes the directory at exit.
  static const TempTree ca{makeCA()};
  ::setenv("SSL_CERT_FILE", (ca.dir + "/ca.pem").c_str(), 1);
  return ca.dir;
}

HttpsServer::HttpsServer() : dir_(scratchDir()) {
  const std::string& ca = trustTestCA();
  run("python3 " + script + " --dir " + dir_ + " --cert " + ca + "/server.pem --key " + ca +
      "/server.key --owner " + std::to_string(::getpid()) + " >" + dir_ + "/server.log 2>&1 &");
  // The trailing "&" makes run() return before the server is up, so poll for the port file for at
  // most 200 x 50 ms, about 10 seconds.
  for (int i = 0; i < 200 && !platform::exists(dir_ + "/port"); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::istringstream(readText(dir_ + "/port")) >> port_ >> stallPort_ >> pid_;
  EXPECT_NE(port_, 0) << "server did not start: " << readText(dir_ + "/server.log");
}

HttpsServer::~HttpsServer() {
  stop();
  platform::removeTree(dir_);
}

void HttpsServer::stop() {
  // A pid of 0 would make kill() signal the test's own process group. Clearing pid_ lets the
  // destructor call stop() again after a test has.
  if (pid_ != 0) ::kill(pid_, SIGTERM);
  pid_ = 0;
}

std::string HttpsServer::url() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

void HttpsServer::routes(std::string_view lines) {
  writeText(dir_ + "/routes", lines);
}

void HttpsServer::putFile(const std::string& name, std::string_view bytes) {
  writeText(dir_ + "/" + name, bytes);
}

std::vector<std::string> HttpsServer::requests() const {
  std::vector<std::string> out;
  std::istringstream in(readText(dir_ + "/requests"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> HttpsServer::paths() const {
  std::vector<std::string> out;
  for (const std::string& line : requests()) {
    std::istringstream words(line);
    std::string method, path;
    // The second word of a log line is kept, so "GET /a" gives "/a"; a line with one word gives an
    // empty string.
    words >> method >> path;
    out.push_back(path);
  }
  return out;
}

int freePort() {
  std::string dir = scratchDir();
  // No "&" here: the script has finished writing before the file is read. The result stays 0 if no
  // number comes out.
  run("python3 " + script + " --free-port >" + dir + "/port");
  int port = 0;
  std::istringstream(readText(dir + "/port")) >> port;
  platform::removeTree(dir);
  return port;
}

}  // namespace testsupport
