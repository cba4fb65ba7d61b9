/*
 * Starts a Python proxy script with its options as arguments, and learns its port from the first
 * line it prints. The script's request log and error output go into a temporary folder, from which
 * the log is read afresh on each call.
 */
#include "support/connect_proxy.h"

#include <gtest/gtest.h>

#include "support/files.h"

namespace testsupport {

namespace {

const std::string script = TARNEL_SOURCE_DIR "/tests/support/connect_proxy.py";

}  // namespace

ConnectProxy::ConnectProxy(const Options& options) : dir_("tarnel-proxy-") {
  std::vector<std::string> argv{"python3", script, "--log", dir_.path("requests")};
  for (const auto& [target, port] : options.forward) {
    argv.insert(argv.end(), {"--forward", target + "=" + std::to_string(port)});
  }
  if (!options.login.empty()) argv.insert(argv.end(), {"--login", options.login});
  for (const std::string& offer : options.offer) argv.insert(argv.end(), {"--offer", offer});
  process_ = std::make_unique<Background>(argv, dir_.path("proxy.log"));
  // This blocks until the script has printed its line, so the constructor returns with the port
  // known or the test failed.
  std::optional<std::string> port = process_->firstLine();
  // atoi gives 0 for text that is no number, which then counts as not started.
  if (port) port_ = std::atoi(port->c_str());
  EXPECT_NE(port_, 0) << "the proxy did not say where it listens: "
                      << readFileIfAny(dir_.path("proxy.log"));
}

std::string ConnectProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string ConnectProxy::log() const {
  return readFileIfAny(dir_.path("requests"));
}

}  // namespace testsupport
