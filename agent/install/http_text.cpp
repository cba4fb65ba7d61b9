// The parts of the HTTP layer that do not depend on the library under it: status texts, header
// lines, and the request error.
#include "agent/install/internal/http_text.h"

#include <fmt/format.h>

#include "agent/base/ascii.h"
#include "agent/base/quote.h"
#include "agent/install/http.h"

namespace install::internal {

namespace {

// reasonPhrase is the standard phrase of a status code, for status lines that carry none
// (every HTTP/2 response).
std::string_view reasonPhrase(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// sourceText names where a proxy from the system's settings came from.
std::string_view sourceText(platform::ProxySource source) {
  switch (source) {
    case platform::ProxySource::fixed:
      return "Windows' fixed proxy setting";
    case platform::ProxySource::pac:
      return "Windows' PAC script";
    case platform::ProxySource::detected:
      return "Windows' automatic proxy detection";
  }
  return "Windows' proxy settings";
}

}  // namespace

std::string_view trimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' '))
    s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

bool headerNamed(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  return base::equalAsciiFold(line.substr(0, name.size()), name);
}

std::string statusText(int code, std::string_view reason) {
  if (reason.empty()) reason = reasonPhrase(code);
  if (reason.empty()) return std::to_string(code);
  return fmt::format("{} {}", code, reason);
}

std::string lowerFirst(std::string s) {
  if (s.size() > 1 && s[1] >= 'a' && s[1] <= 'z') s[0] = base::asciiLower(s[0]);
  return s;
}

base::Error requestError(const std::string& url, std::string reason, bool untrusted) {
  std::string message = fmt::format("Get {}: {}", base::quote(url), reason);
  return base::typedError(http::RequestError{"Get", url, std::move(reason), untrusted},
                          std::move(message));
}

std::string withoutPassword(std::string_view proxy) {
  size_t start = proxy.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = proxy.find_first_of("/?#", start);
  std::string_view authority =
      proxy.substr(start, end == std::string_view::npos ? end : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(proxy);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(proxy);
  std::string out(proxy);
  out.erase(start + colon, at - colon);
  return out;
}

std::string hidePasswords(std::string_view message) {
  std::string out;
  for (;;) {
    size_t open = message.find('\'');
    size_t close = open == std::string_view::npos ? open : message.find('\'', open + 1);
    if (close == std::string_view::npos) return out + std::string(message);
    out += message.substr(0, open + 1);
    out += withoutPassword(message.substr(open + 1, close - open - 1));
    out += '\'';
    message.remove_prefix(close + 1);
  }
}

std::string usingProxyNote(std::string_view proxy, platform::ProxySource source) {
  return fmt::format("using proxy {} from {}", withoutPassword(proxy), sourceText(source));
}

std::string failedRouteNote(std::string_view route, platform::ProxySource source,
                            std::string_view reason) {
  if (route.empty()) {
    return fmt::format("a direct connection, as {} says, failed ({}); trying the next in its list",
                       sourceText(source), reason);
  }
  return fmt::format("proxy {} from {} could not be reached ({}); trying the next in its list",
                     withoutPassword(route), sourceText(source), reason);
}

}  // namespace install::internal
