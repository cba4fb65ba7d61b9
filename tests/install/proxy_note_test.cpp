// The lines the HTTP layer says about proxies from the system's settings, which never show a
// proxy's password.
#include <gtest/gtest.h>

#include <string>

#include "agent/install/internal/http_text.h"

namespace {

using platform::ProxySource;

TEST(ProxyNote, LeavesThePasswordOut) {
  struct Case {
    std::string proxy;
    std::string shown;
  } cases[] = {
      {"http://127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"http://alice:s3cret@127.0.0.1:3128", "http://alice@127.0.0.1:3128"},
      {"http://alice@127.0.0.1:3128", "http://alice@127.0.0.1:3128"},
      {"http://alice:@proxy:80", "http://alice@proxy:80"},
      {"http://:s3cret@proxy:80", "http://@proxy:80"},
      {"socks5://bob:p:w@d@proxy:1080", "socks5://bob@proxy:1080"},
      {"alice:s3cret@proxy:8080", "alice@proxy:8080"},
      {"http://proxy:8080/path:x@y", "http://proxy:8080/path:x@y"},
      {"http://[::1]:3128", "http://[::1]:3128"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(install::internal::withoutPassword(c.proxy), c.shown);
}

TEST(ProxyNote, LibcurlsMessagesLoseTheProxysPassword) {
  struct Case {
    std::string message;
    std::string shown;
  } cases[] = {
      {"Unsupported proxy syntax in 'http://alice:s3cret@proxy:80x': Bad port",
       "Unsupported proxy syntax in 'http://alice@proxy:80x': Bad port"},
      {"Unsupported proxy scheme for 'ftp://a:b@p' or 'http://c:d@q'",
       "Unsupported proxy scheme for 'ftp://a@p' or 'http://c@q'"},
      {"Couldn't resolve proxy 'proxy'", "Couldn't resolve proxy 'proxy'"},
      {"CONNECT tunnel failed, response 407", "CONNECT tunnel failed, response 407"},
      {"an unpaired ' quote with a:b@c", "an unpaired ' quote with a:b@c"},
  };
  for (const Case& c : cases) EXPECT_EQ(install::internal::hidePasswords(c.message), c.shown);
}

TEST(ProxyNote, SaysWhichProxyAndWhereItCameFrom) {
  struct Case {
    std::string proxy;
    ProxySource source;
    std::string line;
  } cases[] = {
      {"http://127.0.0.1:3128", ProxySource::fixed,
       "using proxy http://127.0.0.1:3128 from Windows' fixed proxy setting"},
      {"http://127.0.0.1:3128", ProxySource::pac,
       "using proxy http://127.0.0.1:3128 from Windows' PAC script"},
      {"socks5://proxy:1080", ProxySource::detected,
       "using proxy socks5://proxy:1080 from Windows' automatic proxy detection"},
      {"http://alice:s3cret@proxy:8080", ProxySource::fixed,
       "using proxy http://alice@proxy:8080 from Windows' fixed proxy setting"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(install::internal::usingProxyNote(c.proxy, c.source), c.line) << c.proxy;
  }
}

TEST(ProxyNote, SaysWhyARouteGaveWayToTheNext) {
  EXPECT_EQ(install::internal::failedRouteNote("http://alice:s3cret@a:8080", ProxySource::pac,
                                               "could not resolve proxy: a"),
            "proxy http://alice@a:8080 from Windows' PAC script could not be reached (could not "
            "resolve proxy: a); trying the next in its list");
  EXPECT_EQ(install::internal::failedRouteNote("", ProxySource::detected, "couldn't connect"),
            "a direct connection, as Windows' automatic proxy detection says, failed (couldn't "
            "connect); trying the next in its list");
}

}  // namespace
