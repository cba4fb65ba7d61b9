// A loopback port where nothing answers, for tests of a server that is down.
#pragma once

namespace testsupport {

// ClosedPort binds a socket to a loopback port that the system picks and never listens on it:
// a connection there is refused, and no other program can take the port while it is held.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testsupport
