// The portable rules of Windows' proxy settings: reading a proxy list and deciding a bypass.
#include "agent/platform/proxy.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "agent/base/ascii.h"

namespace platform {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = base::asciiLower(c);
  return out;
}

// words splits `s` at every character of `separators`, dropping empty pieces.
std::vector<std::string_view> words(std::string_view s, std::string_view separators) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t end = s.find_first_of(separators);
    std::string_view word = s.substr(0, end);
    if (!word.empty()) out.push_back(word);
    if (end == std::string_view::npos) break;
    s.remove_prefix(end + 1);
  }
  return out;
}

// Authority is a URL's or a proxy's scheme, host (an IPv6 address in its brackets) and port.
struct Authority {
  std::string scheme;  // lower case; empty when the text names none
  std::string user;    // the user part with its password, without the '@'
  std::string host;    // lower case
  std::string port;    // digits; empty when the text names none
};

// splitHostPort reads "host", "host:port", "[v6]" or "[v6]:port".
void splitHostPort(std::string_view s, Authority& a) {
  size_t colon = std::string_view::npos;
  if (s.starts_with('[')) {
    size_t close = s.find(']');
    if (close != std::string_view::npos && close + 1 < s.size() && s[close + 1] == ':') {
      colon = close + 1;
    }
  } else {
    colon = s.rfind(':');
  }
  a.host = lower(s.substr(0, colon));
  if (colon != std::string_view::npos) a.port = std::string(s.substr(colon + 1));
}

// authority reads "[scheme://][user@]host[:port][/...]".
Authority authority(std::string_view s) {
  Authority a;
  if (size_t sep = s.find("://"); sep != std::string_view::npos) {
    a.scheme = lower(s.substr(0, sep));
    s.remove_prefix(sep + 3);
  }
  s = s.substr(0, s.find_first_of("/?#"));
  if (size_t at = s.rfind('@'); at != std::string_view::npos) {
    a.user = std::string(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  splitHostPort(s, a);
  return a;
}

// server reads a proxy server "[scheme://][user@]host[:port]", which names no path: its user
// part runs to the last '@', whatever it holds.
Authority server(std::string_view s) {
  Authority a;
  if (size_t sep = s.find("://"); sep != std::string_view::npos) {
    a.scheme = lower(s.substr(0, sep));
    s.remove_prefix(sep + 3);
  }
  if (size_t at = s.rfind('@'); at != std::string_view::npos) {
    a.user = std::string(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  splitHostPort(s.substr(0, s.find_first_of("/?#")), a);
  return a;
}

// escapedUser is a user part with the characters that would end it in a URL percent-encoded.
std::string escapedUser(std::string_view user) {
  std::string out;
  for (char c : user) {
    if (c == '/' || c == '?' || c == '#' || c == '@') {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

std::string defaultPort(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  if (scheme.starts_with("socks")) return "1080";
  return "";
}

// proxyUrl is the libcurl proxy URL of `server` ("[scheme://][user@]host[:port]"), a proxy of
// kind `kind` unless it names its own; empty when it names no host or a kind libcurl lacks.
std::string proxyUrl(std::string_view text, std::string_view kind) {
  Authority a = server(trim(text));
  std::string scheme = a.scheme.empty() ? std::string(kind) : a.scheme;
  if (scheme == "socks") scheme = "socks4";
  if (scheme != "http" && scheme != "https" && scheme != "socks4" && scheme != "socks5") return "";
  if (a.host.empty() || a.host == "[]") return "";
  if (a.port.find_first_not_of("0123456789") != std::string::npos) return "";
  std::string port = a.port.empty() ? defaultPort(scheme) : a.port;
  std::string out = scheme + "://";
  if (!a.user.empty()) out += escapedUser(a.user) + "@";
  return out + a.host + ":" + port;
}

// pacKind is the proxy kind of a PAC answer's keyword, "" for DIRECT, nullopt for no keyword.
std::optional<std::string_view> pacKind(std::string_view keyword) {
  std::string k = lower(keyword);
  if (k == "direct") return "";
  if (k == "proxy" || k == "http") return "http";
  if (k == "https") return "https";
  if (k == "socks" || k == "socks4") return "socks4";
  if (k == "socks5") return "socks5";
  return std::nullopt;
}

// match compares `text` with `pattern`, in which `*` stands for any run of characters.
bool match(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      p++;
      t++;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') p++;
  return p == pattern.size();
}

// bypassEntry reports whether one entry of a bypass list names the URL `u`.
bool bypassEntry(std::string_view entry, const Authority& u) {
  if (base::equalAsciiFold(entry, "<local>")) {
    return u.host.find('.') == std::string::npos && !u.host.starts_with('[');
  }
  Authority e;
  if (size_t sep = entry.find("://"); sep != std::string_view::npos) {
    e.scheme = lower(entry.substr(0, sep));
    entry.remove_prefix(sep + 3);
  }
  splitHostPort(entry, e);
  if (e.host.starts_with('.')) e.host.insert(0, "*");
  if (!e.scheme.empty() && e.scheme != u.scheme) return false;
  if (!e.port.empty() && e.port != u.port) return false;
  return !e.host.empty() && match(e.host, u.host);
}

}  // namespace

std::vector<std::string> parseProxyList(std::string_view list, std::string_view scheme) {
  std::vector<std::string> forScheme, forAll, socks;
  for (std::string_view piece : words(list, ";")) {
    piece = trim(piece);
    if (piece.empty()) continue;
    std::vector<std::string_view> parts = words(piece, " \t\r\n");
    if (base::equalAsciiFold(parts[0], "quic")) continue;  // a PAC kind that libcurl lacks
    if (std::optional<std::string_view> kind = pacKind(parts[0])) {
      // A PAC answer's entry: "PROXY host:port", "DIRECT".
      if (kind->empty()) {
        forAll.emplace_back();
      } else if (parts.size() == 2) {
        if (std::string url = proxyUrl(parts[1], *kind); !url.empty()) forAll.push_back(url);
      }
      continue;
    }
    // WinHTTP's form, entries also separated by white space: "[<scheme>=][<scheme>://]server".
    for (std::string_view entry : parts) {
      size_t eq = entry.find('=');
      if (eq == std::string_view::npos || eq > entry.find("://")) {
        if (std::string url = proxyUrl(entry, "http"); !url.empty()) forAll.push_back(url);
        continue;
      }
      std::string key = lower(entry.substr(0, eq));
      std::string_view server = entry.substr(eq + 1);
      if (key == scheme) {
        if (std::string url = proxyUrl(server, "http"); !url.empty()) forScheme.push_back(url);
      } else if (key == "socks") {
        if (std::string url = proxyUrl(server, "socks4"); !url.empty()) socks.push_back(url);
      }
    }
  }
  std::vector<std::string> routes = std::move(forAll);
  routes.insert(routes.end(), forScheme.begin(), forScheme.end());
  if (routes.empty()) routes = std::move(socks);
  return routes;
}

bool bypassed(std::string_view list, std::string_view url) {
  Authority u = authority(url);
  if (u.port.empty()) u.port = defaultPort(u.scheme);
  for (std::string_view entry : words(list, "; \t\r\n")) {
    if (bypassEntry(entry, u)) return true;
  }
  return false;
}

}  // namespace platform
