// The HTTP layer of the release fetcher: one GET per request, with an overall time limit, the
// default transport (environment proxies, else the system's proxy settings; system trust roots,
// redirects, gzip), and a body that the caller pulls in chunks. libcurl does the work behind it
// (http_curl.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "agent/base/context.h"
#include "agent/base/error.h"
#include "agent/base/io.h"
#include "agent/platform/proxy.h"

namespace install::http {

// RequestError is the typed cause of a request that got no response: a malformed URL, a name,
// connection, proxy or TLS failure, the redirect limit, or a time limit before the response.
// Its error message reads `Get "<url>": <reason>`.
struct RequestError {
  std::string op;  // "Get"
  std::string url;
  std::string reason;
  bool untrusted = false;  // the server's certificate did not verify under the trust roots
};

// Transport holds the limits of the default transport below the client's overall limit.
struct Transport {
  // connectTimeout bounds the TCP connection and the TLS handshake together.
  std::chrono::milliseconds connectTimeout{30000};
  // tlsHandshakeTimeout bounds the TLS handshake of the request's first connection, from its
  // TCP connect on (through a proxy: the tunnel and the handshake). Later connections, after a
  // redirect to another host, have connectTimeout only.
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
  // systemProxy gives the routes that the system's proxy settings name for a URL. It is asked
  // only when none of the environment's proxy variables is set (http_proxy, https_proxy,
  // all_proxy, no_proxy, in either case), which keep their meaning and precedence; then, when
  // it names any route for the request's URL, every URL the request leads to (each redirect) is
  // routed by it in turn, and a route that cannot be connected to gives way to the next of its
  // list. Null asks nothing.
  std::function<std::optional<platform::SystemProxy>(const std::string& url)> systemProxy =
      platform::systemProxy;
  // note receives the client's lines about proxies from the system's settings: the one a
  // request goes through, before it is sent ("using proxy http://proxy:8080 from Windows' PAC
  // script", the proxy's password left out), and a route that failed when the next is tried. A
  // line the same as the last one of the client is not repeated. Null drops them.
  std::function<void(const std::string& line)> note = nullptr;
};

// ProxyNotes is what a client remembers of the lines it passed to Transport::note.
struct ProxyNotes;

struct Transfer;

// Body is a response body that the caller reads in chunks and closes. Closing (or destroying)
// it ends the transfer.
class Body final : public base::Reader {
 public:
  Body();
  explicit Body(std::unique_ptr<Transfer> transfer);
  Body(Body&&) noexcept;
  Body& operator=(Body&&) noexcept;
  ~Body() override;

  // read copies up to buf.size() (not 0) body bytes into buf; 0 means the body ended. A cut
  // connection or the time limit expiring mid-body is a plain error, never a RequestError.
  base::Result<size_t> read(std::span<char> buf) override;
  void close();

 private:
  std::unique_ptr<Transfer> transfer_;
};

// Response is what a request got: the final status after redirects and its body.
struct Response {
  int statusCode = 0;
  std::string status;  // code and reason phrase, "404 Not Found"
  Body body;
};

// Client sends GET requests. Every request gets `timeout` as its overall limit, covering
// connecting, redirects and reading the whole body. Requests share nothing but the last proxy
// line noted, so one client may be used from several threads at once (its note callback is then
// called from them, one at a time).
class Client {
 public:
  explicit Client(std::chrono::milliseconds timeout, Transport transport = {});

  // get sends one GET for `url` and returns once the final response's headers arrived. A
  // failure before that is a RequestError. `ctx` is looked at only until then.
  base::Result<Response> get(const base::Context& ctx, const std::string& url);

 private:
  std::chrono::milliseconds timeout_;
  Transport transport_;
  std::shared_ptr<ProxyNotes> notes_;
};

// urlHost is the host part of `url`, with the port when the URL names one; nullopt when `url`
// does not parse as a URL.
std::optional<std::string> urlHost(const std::string& url);

}  // namespace install::http
