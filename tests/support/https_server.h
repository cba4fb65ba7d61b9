// A real HTTPS server on 127.0.0.1 with a test certificate authority made at test time, driven
// by a routes file (see https_server.py beside this file).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/background.h"
#include "support/temp_dir.h"

namespace testsupport {

// trustTestCA makes the test certificate authority and the server's certificate once per
// process and points SSL_CERT_FILE at the authority. It returns the folder holding them.
const std::string& trustTestCA();

// HttpsServer serves until it is destroyed, on a port that the system picked; over plain HTTP
// when made with Scheme::http (as a PAC script is served).
class HttpsServer {
 public:
  enum class Scheme { https, http };

  explicit HttpsServer(Scheme scheme = Scheme::https);
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // url is "https://127.0.0.1:<port>" ("http://" over plain HTTP); stallPort accepts TCP and
  // never answers.
  std::string url() const;
  int port() const { return port_; }
  int stallPort() const { return stallPort_; }
  bool started() const { return port_ != 0; }

  // routes replaces the routes: one a line, "PATH key=value ...".
  void routes(std::string_view lines);
  // putFile stores a body file that a route names with file=NAME.
  void putFile(const std::string& name, std::string_view bytes);
  // requests lists the requests served so far, "GET <path> <accept-encoding>".
  std::vector<std::string> requests() const;
  // paths lists the paths requested so far.
  std::vector<std::string> paths() const;

 private:
  TempDir dir_;
  Scheme scheme_;
  int port_ = 0;
  int stallPort_ = 0;
  std::unique_ptr<Background> process_;
};

}  // namespace testsupport
