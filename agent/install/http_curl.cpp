// The HTTP layer on libcurl's easy interface, each request on a multi handle of its own.
#include "agent/install/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "agent/base/ascii.h"
#include "agent/base/quote.h"
#include "agent/install/internal/gunzip.h"
#include "agent/install/internal/http_text.h"
#include "agent/platform/platform.h"

namespace install::http {

using internal::failedRouteNote;
using internal::Gunzip;
using internal::headerNamed;
using internal::hidePasswords;
using internal::lowerFirst;
using internal::requestError;
using internal::statusText;
using internal::trimLine;
using internal::usingProxyNote;

namespace {

constexpr long maxRedirects = 10;
// Body bytes held for the reader before the transfer pauses, so that a fast server does not
// make the buffer grow without bound.
constexpr size_t pendingCap = 256 * 1024;
// Longest wait for network activity, so the handshake limit and cancellation are noticed.
constexpr int pollMillis = 100;

using Clock = std::chrono::steady_clock;

void globalInit() {
  static const CURLcode once = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)once;
}

// proxyVariableSet reports whether any of the environment's proxy variables is set: libcurl
// then picks the proxy from them as it always has, and the system's settings are not asked.
// (libcurl takes an empty variable on Windows for an unset one.)
bool proxyVariableSet() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    if (auto value = platform::getEnv(name); value && !value->empty()) return true;
  }
  return false;
}

// signsInToProxies reports whether libcurl can log in to a proxy with the signed-in user's
// account (Windows' SSPI), with no password stored anywhere.
bool signsInToProxies() {
  static const bool sspi = (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_SSPI) != 0;
  return sspi;
}

}  // namespace

// ProxyNotes passes the client's proxy lines on, each only when it differs from the last.
struct ProxyNotes {
  void say(const Transport& transport, const std::string& line) {
    if (!transport.note) return;
    std::lock_guard lock(mutex);
    if (line == last) return;
    last = line;
    transport.note(line);
  }

  std::mutex mutex;
  std::string last;
};

// Transfer is one request on its own multi handle, driven by whoever waits for it: get()
// until the final headers arrive, then Body::read. As a Reader it gives the body as it came.
struct Transfer final : base::Reader {
  explicit Transfer(std::string u) : url(std::move(u)), hopUrl(url) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() override {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  std::string url;     // the request's URL, which its errors name
  std::string hopUrl;  // the URL being fetched: the request's, or where a redirect led
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  char errorText[CURL_ERROR_SIZE] = {};

  // The header block being read.
  int code = 0;
  std::string reason;
  bool location = false;
  std::optional<std::string> contentEncoding;  // the first Content-Encoding header's value

  // The final response, once its header block ended.
  bool arrived = false;
  int statusCode = 0;
  std::string status;
  std::unique_ptr<Gunzip> gunzip;  // the decoder of a gzip-encoded body

  // Body bytes not yet read; pending is only appended to once the reader has drained it.
  std::string pending;
  size_t offset = 0;
  bool paused = false;

  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<std::string> failure;     // why the transfer failed, when it did
  std::optional<std::string> redirectTo;  // where a routed transfer's response redirects
  bool untrusted = false;                 // the failure is a certificate that did not verify

  // The first connection's TLS handshake (or proxy tunnel and handshake) began here.
  std::optional<Clock::time_point> handshakeSince;

  // Routing by the system's proxy settings. When they apply, the transfer follows redirects
  // itself, since every URL gets its own routes, and its overall limit runs to the deadline.
  bool routed = false;
  platform::SystemProxy routes;  // the routes of hopUrl
  size_t route = 0;              // the one being tried
  int redirects = 0;
  Clock::time_point deadline;

  // start sets the transfer up and starts it; its failure is a RequestError.
  base::Status start(std::chrono::milliseconds timeout, const Transport& transport,
                     ProxyNotes& notes);
  // next starts the next attempt of a routed transfer that ended without a response: the next
  // route after one that could not be connected to, or the URL a redirect names. It returns
  // false when there is none, and the transfer's failure (if any) stands.
  bool next(const Transport& transport, ProxyNotes& notes);
  bool follow(const Transport& transport);
  void restart(const Transport& transport, ProxyNotes& notes);
  base::Status attempt(const Transport& transport, ProxyNotes& notes);
  bool routeUnreachable() const;
  void perform();
  void wait() const { curl_multi_poll(multi, nullptr, 0, pollMillis, nullptr); }
  void finish(CURLcode result);
  bool handshakeExpired(std::chrono::milliseconds limit);

  void onStatusLine(std::string_view line);
  void onHeaderBlockEnd();
  void arrive();

  base::Result<size_t> read(std::span<char> buf) override;
};

namespace {

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (t->arrived) return size * count;  // trailers of the final response
  if (line.starts_with("HTTP/")) {
    t->onStatusLine(line);
  } else if (trimLine(line).empty()) {
    t->onHeaderBlockEnd();
  } else if (headerNamed(line, "location")) {
    // libcurl follows the first Location with a value, whatever others come beside it.
    if (!trimLine(line.substr(9)).empty()) t->location = true;
  } else if (headerNamed(line, "content-encoding") && !t->contentEncoding) {
    t->contentEncoding = std::string(trimLine(line.substr(17)));
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t->arrived) return n;  // not the final response's body
  if (t->pending.size() >= pendingCap) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->pending.append(data, n);
  return n;
}

}  // namespace

void Transfer::onStatusLine(std::string_view line) {
  // "HTTP/1.1 404 Not Found", or "HTTP/2 404" with no reason phrase.
  std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
  rest = trimLine(rest);
  size_t digits = 0;
  int parsed = 0;
  while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
    parsed = parsed * 10 + (rest[digits++] - '0');
  }
  code = parsed;
  reason = std::string(trimLine(rest.substr(digits)));
  location = false;
  contentEncoding.reset();
}

void Transfer::onHeaderBlockEnd() {
  bool informational = code < 200;
  // libcurl follows every 3xx that names a non-empty Location.
  bool followed = code >= 300 && code < 400 && location;
  if (informational || followed) return;
  arrive();
}

// arrive takes the header block just read as the final response's. Only a body whose one
// coding is the gzip that the request asked for is decoded; any other passes as it came.
void Transfer::arrive() {
  arrived = true;
  statusCode = code;
  status = statusText(code, reason);
  if (contentEncoding && base::equalAsciiFold(*contentEncoding, "gzip")) {
    gunzip = std::make_unique<Gunzip>(*this);
  }
}

base::Status Transfer::start(std::chrono::milliseconds timeout, const Transport& transport,
                             ProxyNotes& notes) {
  multi = curl_multi_init();
  easy = curl_easy_init();
  if (multi == nullptr || easy == nullptr) return requestError(url, "cannot set up the transfer");
  deadline = Clock::now() + timeout;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(transport.connectTimeout.count()));
  if (transport.systemProxy && !proxyVariableSet()) {
    if (auto found = transport.systemProxy(url); found && !found->routes.empty()) {
      routed = true;
      routes = std::move(*found);
    }
  }
  // A routed transfer follows each redirect itself (next), as libcurl would, after asking
  // the routes of its URL.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, routed ? 0L : 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, maxRedirects);
  // https only, redirects included: a redirect to plain http would drop TLS.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Asks for gzip without letting libcurl decode: it would decode every coding it knows, and
  // layers of them, whatever was asked.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // A proxy's "200 Connection established" must not count as the response.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Where the TLS library checks revocation (Schannel on Windows does by default), a revocation
  // server that cannot be reached (behind a proxy, for a private authority) does not fail the
  // request; a certificate known to be revoked still does.
  curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_OPTIONS,
                   static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  // libcurl reads neither variable itself.
  if (auto file = platform::getEnv("SSL_CERT_FILE"); file && !file->empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, file->c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, file->c_str());
  }
  if (auto dir = platform::getEnv("SSL_CERT_DIR"); dir && !dir->empty()) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, dir->c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, dir->c_str());
  }
  // A proxy that asks for a login gets the signed-in user's account through Negotiate or NTLM
  // where libcurl can do that (SSPI), or the Basic login of the proxy URL's user part, which
  // takes the place of the empty one given here.
  if (signsInToProxies()) {
    curl_easy_setopt(easy, CURLOPT_PROXYUSERPWD, ":");
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH,
                     static_cast<long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM | CURLAUTH_BASIC));
  }
  return attempt(transport, notes);
}

// attempt starts fetching hopUrl by its current route, when routed, within what is left of the
// overall limit.
base::Status Transfer::attempt(const Transport& transport, ProxyNotes& notes) {
  if (routed) {
    const std::string& proxy = routes.routes[route];
    if (!proxy.empty()) notes.say(transport, usingProxyNote(proxy, routes.source));
    // An empty proxy is a direct connection, whatever the environment says.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count())));
  }
  if (curl_multi_add_handle(multi, easy) != CURLM_OK)
    return requestError(url, "cannot start the transfer");
  return {};
}

bool Transfer::next(const Transport& transport, ProxyNotes& notes) {
  if (!routed) return false;
  if (failure) {
    if (route + 1 >= routes.routes.size() || !routeUnreachable()) return false;
    notes.say(transport, failedRouteNote(routes.routes[route], routes.source, *failure));
    route++;
  } else if (redirectTo) {
    if (!follow(transport)) return false;
  } else {
    return false;
  }
  restart(transport, notes);
  return true;
}

// follow takes the redirect's URL as the one to fetch, with its own routes, while the redirect
// limit allows.
bool Transfer::follow(const Transport& transport) {
  if (++redirects > maxRedirects) {
    failure = fmt::format("maximum ({}) redirects followed", maxRedirects);
    return false;
  }
  hopUrl = std::move(*redirectTo);
  auto found = transport.systemProxy(hopUrl);
  if (found && !found->routes.empty()) {
    routes = std::move(*found);
  } else {
    routes.routes = {""};
  }
  route = 0;
  curl_easy_setopt(easy, CURLOPT_URL, hopUrl.c_str());
  return true;
}

// restart forgets the attempt that ended and starts the next.
void Transfer::restart(const Transport& transport, ProxyNotes& notes) {
  curl_multi_remove_handle(multi, easy);
  code = 0;
  reason.clear();
  location = false;
  contentEncoding.reset();
  done = false;
  result = CURLE_OK;
  failure.reset();
  untrusted = false;
  redirectTo.reset();
  handshakeSince.reset();
  errorText[0] = '\0';
  if (auto started = attempt(transport, notes); !started) {
    done = true;
    failure = "cannot start the transfer";
  }
}

// routeUnreachable reports whether the attempt failed to connect to its route (the proxy, or
// the server directly), so that the next route may be tried: a name that does not resolve, a
// refused connection, or the connect limit before any connection was made.
bool Transfer::routeUnreachable() const {
  switch (result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return true;
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
      return connected == 0 && Clock::now() < deadline;
    }
    default:
      return false;
  }
}

void Transfer::perform() {
  int running = 0;
  CURLMcode mc = curl_multi_perform(multi, &running);
  if (mc != CURLM_OK) {
    done = true;
    failure = curl_multi_strerror(mc);
    return;
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE) finish(msg->data.result);
  }
}

void Transfer::finish(CURLcode rc) {
  done = true;
  result = rc;
  if (rc != CURLE_OK) {
    // libcurl quotes a proxy it cannot use whole, password and all.
    failure = hidePasswords(lowerFirst(errorText[0] != '\0' ? errorText : curl_easy_strerror(rc)));
    untrusted = rc == CURLE_PEER_FAILED_VERIFICATION;
    // Where the time limit ran out decides libcurl's wording ("SSL connection timeout" in a
    // handshake); the cause must read the same wherever it struck.
    if (rc == CURLE_OPERATION_TIMEDOUT && failure->find("timed out") == std::string::npos) {
      failure = "timed out: " + *failure;
    }
    return;
  }
  // A routed transfer follows a redirect itself, to the URL libcurl made of its Location.
  if (routed && !arrived) {
    char* target = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) {
      redirectTo = target;
      return;
    }
  }
  // A response that ended well without a final header block by our reckoning (a 3xx that
  // libcurl chose not to follow) still arrived.
  if (!arrived && code >= 200) arrive();
}

bool Transfer::handshakeExpired(std::chrono::milliseconds limit) {
  // libcurl has no handshake limit of its own. A primary port tells that the first connection's
  // TCP connect is done, a zero appconnect time that its TLS handshake is not; the timers add
  // up over redirects, so only the first connection is watched (a routed transfer's first URL,
  // whatever route it takes).
  long port = 0;
  curl_off_t appconnect = 0;
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
  curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &appconnect);
  if (redirects > 0 || port == 0 || appconnect != 0) {
    handshakeSince.reset();
    return false;
  }
  auto now = Clock::now();
  if (!handshakeSince) handshakeSince = now;
  return now - *handshakeSince >= limit;
}

Client::Client(std::chrono::milliseconds timeout, Transport transport)
    : timeout_(timeout), transport_(std::move(transport)), notes_(std::make_shared<ProxyNotes>()) {
  globalInit();
}

base::Result<Response> Client::get(const base::Context& ctx, const std::string& url) {
  auto t = std::make_unique<Transfer>(url);
  if (auto started = t->start(timeout_, transport_, *notes_); !started) return started.error();
  for (;;) {
    t->perform();
    if (t->arrived) break;
    if (t->done && !t->next(transport_, *notes_)) {
      return requestError(url, t->failure.value_or("no response"), t->untrusted);
    }
    if (ctx.cancelled.load()) return requestError(url, "context canceled");
    if (t->handshakeExpired(transport_.tlsHandshakeTimeout)) {
      return requestError(url, "TLS handshake timeout");
    }
    t->wait();
  }
  Response r;
  r.statusCode = t->statusCode;
  r.status = t->status;
  r.body = Body(std::move(t));
  return r;
}

Body::Body() = default;
Body::Body(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Body::Body(Body&&) noexcept = default;
Body& Body::operator=(Body&&) noexcept = default;
Body::~Body() = default;

void Body::close() {
  transfer_.reset();
}

base::Result<size_t> Body::read(std::span<char> buf) {
  Transfer* t = transfer_.get();
  if (t == nullptr) return base::errorf("read body: closed");
  auto n = t->gunzip ? t->gunzip->read(buf) : t->read(buf);
  if (!n) return base::errorf("read body of {}: {}", base::quote(t->url), n.error().message());
  return n;
}

base::Result<size_t> Transfer::read(std::span<char> buf) {
  for (;;) {
    if (offset < pending.size()) {
      size_t n = std::min(buf.size(), pending.size() - offset);
      std::memcpy(buf.data(), pending.data() + offset, n);
      offset += n;
      return n;
    }
    pending.clear();
    offset = 0;
    if (paused) {
      paused = false;
      if (CURLcode rc = curl_easy_pause(easy, CURLPAUSE_CONT); rc != CURLE_OK) finish(rc);
      continue;
    }
    if (done) {
      if (!failure) return size_t{0};
      return base::errorf("{}", *failure);
    }
    perform();
    if (!done && pending.empty() && !paused) wait();
  }
}

std::optional<std::string> urlHost(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which) -> std::string {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, 0) != CURLUE_OK) return "";
    std::string out(text);
    curl_free(text);
    return out;
  };
  std::string host = part(CURLUPART_HOST);
  std::string port = part(CURLUPART_PORT);  // only a port the URL names
  return port.empty() ? host : host + ":" + port;
}

}  // namespace install::http
