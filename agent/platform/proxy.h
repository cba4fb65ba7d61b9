// The proxy the system is set to use, apart from the environment's proxy variables: on Windows
// the user's proxy settings (a fixed proxy with its bypass list, a PAC script, or automatic
// detection) as WinHTTP reads and evaluates them; none on POSIX. Only the answer comes from
// here: the transfer itself is the HTTP layer's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// ProxySource is the setting a system proxy came from.
enum class ProxySource {
  fixed,     // a fixed proxy with its bypass list
  pac,       // the PAC script the settings name (AutoConfigURL)
  detected,  // the PAC script found by automatic detection (WPAD)
};

// SystemProxy is the system's answer for one URL: the routes to try in their order, each a
// proxy URL as libcurl takes it ("http://proxy:8080", "socks5://proxy:1080", a user part kept)
// or "" for a direct connection, and the setting they came from.
struct SystemProxy {
  std::vector<std::string> routes;
  ProxySource source;
};

// systemProxy is what the system's proxy settings say for `url`: nullopt when they name no
// proxy at all (none set, or only automatic detection that found nothing), which is always the
// answer on POSIX; else the routes, a direct connection alone when the URL is bypassed or the
// PAC script says DIRECT. It may be called from several threads; a PAC script is fetched once
// per process, and a setting that failed once is not tried again.
std::optional<SystemProxy> systemProxy(const std::string& url);

// The portable rules of Windows' proxy settings, used by the Windows implementation and tested
// on every system.

// parseProxyList reads a proxy list as Windows gives it into the routes for a URL of `scheme`
// ("https"): the fixed setting's "host:port", "http=a:80;https=b:8080;socks=c:1080" (the
// entries for the scheme, else the SOCKS one, else none); WinHTTP's answer for a URL,
// "a:8080;b:8080"; or a PAC answer, "PROXY a:8080; SOCKS5 b:1080; DIRECT". A proxy without a
// port gets its kind's default (80 for HTTP, 443 for HTTPS, 1080 for SOCKS). An empty result
// means that no entry applies.
std::vector<std::string> parseProxyList(std::string_view list, std::string_view scheme);

// bypassed reports whether Windows' bypass list `list` ("<local>;*.corp.example;10.*",
// separated by semicolons or white space) names the host of `url`: an entry matches the host
// without regard to case, `*` standing for any run of characters, with a scheme ("https://")
// or a port (":8443") only when the URL's match; `<local>` names every host without a dot.
bool bypassed(std::string_view list, std::string_view url);

}  // namespace platform
