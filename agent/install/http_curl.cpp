// The HTTP layer on libcurl's easy interface, each request on a multi handle of its own.
#include "agent/install/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "agent/base/ascii.h"
#include "agent/base/quote.h"
#include "agent/install/internal/gunzip.h"
#include "agent/install/internal/http_text.h"
#include "agent/platform/platform.h"

namespace install::http {

using internal::Gunzip;
using internal::headerNamed;
using internal::lowerFirst;
using internal::requestError;
using internal::statusText;
using internal::trimLine;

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

}  // namespace

// Transfer is one request on its own multi handle, driven by whoever waits for it: get()
// until the final headers arrive, then Body::read. As a Reader it gives the body as it came.
struct Transfer final : base::Reader {
  explicit Transfer(std::string u) : url(std::move(u)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() override {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  std::string url;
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
  std::optional<std::string> failure;  // why the transfer failed, when it did
  bool untrusted = false;              // the failure is a certificate that did not verify

  // The first connection's TLS handshake (or proxy tunnel and handshake) began here.
  std::optional<Clock::time_point> handshakeSince;

  // start sets the transfer up; its failure is a RequestError.
  base::Status start(std::chrono::milliseconds timeout, const Transport& transport);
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

base::Status Transfer::start(std::chrono::milliseconds timeout, const Transport& transport) {
  multi = curl_multi_init();
  easy = curl_easy_init();
  if (multi == nullptr || easy == nullptr) return requestError(url, "cannot set up the transfer");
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
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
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
  if (curl_multi_add_handle(multi, easy) != CURLM_OK)
    return requestError(url, "cannot start the transfer");
  return {};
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

void Transfer::finish(CURLcode result) {
  done = true;
  if (result != CURLE_OK) {
    failure = lowerFirst(errorText[0] != '\0' ? errorText : curl_easy_strerror(result));
    untrusted = result == CURLE_PEER_FAILED_VERIFICATION;
    // Where the time limit ran out decides libcurl's wording ("SSL connection timeout" in a
    // handshake); the cause must read the same wherever it struck.
    if (result == CURLE_OPERATION_TIMEDOUT && failure->find("timed out") == std::string::npos) {
      failure = "timed out: " + *failure;
    }
    return;
  }
  // A response that ended well without a final header block by our reckoning (a 3xx that
  // libcurl chose not to follow) still arrived.
  if (!arrived && code >= 200) arrive();
}

bool Transfer::handshakeExpired(std::chrono::milliseconds limit) {
  // libcurl has no handshake limit of its own. A primary port tells that the first connection's
  // TCP connect is done, a zero appconnect time that its TLS handshake is not; the timers add
  // up over redirects, so only the first connection is watched.
  long port = 0;
  curl_off_t appconnect = 0;
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
  curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &appconnect);
  if (port == 0 || appconnect != 0) {
    handshakeSince.reset();
    return false;
  }
  auto now = Clock::now();
  if (!handshakeSince) handshakeSince = now;
  return now - *handshakeSince >= limit;
}

Client::Client(std::chrono::milliseconds timeout, Transport transport)
    : timeout_(timeout), transport_(transport) {
  globalInit();
}

base::Result<Response> Client::get(const base::Context& ctx, const std::string& url) {
  auto t = std::make_unique<Transfer>(url);
  if (auto started = t->start(timeout_, transport_); !started) return started.error();
  for (;;) {
    t->perform();
    if (t->arrived) break;
    if (t->done) return requestError(url, t->failure.value_or("no response"), t->untrusted);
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
