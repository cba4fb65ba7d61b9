// A tunnelling HTTP proxy on loopback that records the requests it was asked (see
// connect_proxy.py beside this file).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/background.h"
#include "support/temp_dir.h"

namespace testsupport {

// ConnectProxy serves until it is destroyed, on a port that the system picked.
class ConnectProxy {
 public:
  struct Options {
    // forward maps a CONNECT target ("localhost:18443") to a port of 127.0.0.1 that the
    // tunnel goes to instead; the log shows the target as asked.
    std::map<std::string, int> forward = {};
    // login, "user:password", is the Basic login asked of every CONNECT (none when empty).
    std::string login = {};
    // offer lists the Proxy-Authenticate challenges of a 407 ("Basic realm=x" when empty).
    std::vector<std::string> offer = {};
  };

  ConnectProxy() : ConnectProxy(Options{}) {}
  explicit ConnectProxy(const Options& options);
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // url is "http://127.0.0.1:<port>", as https_proxy names a proxy.
  std::string url() const;
  int port() const { return port_; }
  bool started() const { return port_ != 0; }
  // log is the request lines received so far, one a line ("CONNECT 127.0.0.1:8443 HTTP/1.1"),
  // with "refused login" after one that gave a wrong login.
  std::string log() const;

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Background> process_;
};

}  // namespace testsupport
