// The portable rules of Windows' proxy settings: proxy lists as the fixed setting, WinHTTP and
// PAC scripts give them, and the bypass list.
#include "agent/platform/proxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::bypassed;
using platform::parseProxyList;
using Routes = std::vector<std::string>;

TEST(ProxyList, ReadsEveryFormWindowsGives) {
  struct Case {
    std::string list;
    Routes routes;
  } cases[] = {
      // The fixed setting: one proxy for every scheme, or one for each.
      {"127.0.0.1:3128", {"http://127.0.0.1:3128"}},
      {"proxy.corp.example", {"http://proxy.corp.example:80"}},
      {"PROXY.Corp.Example:8080", {"http://proxy.corp.example:8080"}},
      {"http://proxy:8080", {"http://proxy:8080"}},
      {"https://proxy", {"https://proxy:443"}},
      {"socks5://proxy", {"socks5://proxy:1080"}},
      {"[::1]:3128", {"http://[::1]:3128"}},
      {"[::1]", {"http://[::1]:80"}},
      {"http=web:80;https=secure:8443;ftp=files:21", {"http://secure:8443"}},
      {"HTTPS=secure:8443", {"http://secure:8443"}},
      {"https=https://secure:8443", {"https://secure:8443"}},
      {"http=web:80;socks=socks:1080", {"socks4://socks:1080"}},
      {"http=web:80", {}},
      {"ftp=files:21", {}},
      // A user part is kept for libcurl, which logs in with it.
      {"alice:s3cret@proxy:8080", {"http://alice:s3cret@proxy:8080"}},
      {"alice:p/s?s#w@rd@proxy:8080", {"http://alice:p%2Fs%3Fs%23w%40rd@proxy:8080"}},
      {"proxy:80x", {}},
      // WinHTTP's answer for a URL: a list, separated by semicolons or white space.
      {"a:8080;b:8080", {"http://a:8080", "http://b:8080"}},
      {"a:8080 b:8080", {"http://a:8080", "http://b:8080"}},
      {" a:8080 ; ; b:8080; ", {"http://a:8080", "http://b:8080"}},
      // A PAC answer: DIRECT is a direct connection, in its place in the list.
      {"PROXY a:8080; PROXY b:8080; DIRECT", {"http://a:8080", "http://b:8080", ""}},
      {"DIRECT", {""}},
      {"direct", {""}},
      {"DIRECT; PROXY a:8080", {"", "http://a:8080"}},
      {"proxy a:8080", {"http://a:8080"}},
      {"PROXY  a:8080  ;DIRECT", {"http://a:8080", ""}},
      {"HTTP a:8080", {"http://a:8080"}},
      {"HTTPS a:8443", {"https://a:8443"}},
      {"SOCKS a:1080; SOCKS4 b; SOCKS5 c",
       {"socks4://a:1080", "socks4://b:1080", "socks5://c:1080"}},
      {"PROXY", {}},
      {"PROXY a:1 b:2", {}},
      {"QUIC a:443; PROXY b:80", {"http://b:80"}},
      // Nothing that names a proxy.
      {"", {}},
      {" ; ", {}},
      {"ftp://files:21", {}},
      {":8080", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseProxyList(c.list, "https"), c.routes) << c.list;
  EXPECT_EQ(parseProxyList("http=web:80;https=secure:8443", "http"), Routes{"http://web:80"});
}

TEST(ProxyBypass, MatchesHostsAsWindowsDoes) {
  struct Case {
    std::string list;
    std::string url;
    bool bypassed;
  } cases[] = {
      {"", "https://releases.example.com/x", false},
      {"releases.example.com", "https://releases.example.com/x", true},
      {"Releases.Example.COM", "https://releases.EXAMPLE.com/x", true},
      {"example.com", "https://releases.example.com/x", false},  // no suffix match
      {"*.example.com", "https://releases.example.com/x", true},
      {"*.example.com", "https://example.com/x", false},
      {".example.com", "https://releases.example.com/x", true},
      {"*example.com", "https://example.com/x", true},
      {"releases.*", "https://releases.example.com/x", true},
      {"*", "https://anything/x", true},
      {"10.*", "https://10.1.2.3/x", true},
      {"10.*", "https://110.1.2.3/x", false},
      {"127.0.0.1", "https://127.0.0.1:18443/x", true},
      {"127.0.0.1:18443", "https://127.0.0.1:18443/x", true},
      {"127.0.0.1:443", "https://127.0.0.1:18443/x", false},
      {"127.0.0.1:443", "https://127.0.0.1/x", true},  // the scheme's default port
      {"https://127.0.0.1", "https://127.0.0.1:18443/x", true},
      {"http://127.0.0.1", "https://127.0.0.1:18443/x", false},
      {"[::1]", "https://[::1]:8443/x", true},
      {"[::1]:8443", "https://[::1]:8443/x", true},
      {"[::1]:443", "https://[::1]:8443/x", false},
      {"a.example;b.example", "https://b.example/x", true},
      {"a.example; b.example", "https://b.example/x", true},
      {"a.example b.example", "https://b.example/x", true},
      {"a.example;;", "https://b.example/x", false},
      {"releases.example.com", "https://user:pw@releases.example.com:8443/x?y#z", true},
      // <local>: every host without a dot, never an IPv6 address.
      {"<local>", "https://localhost:18443/x", true},
      {"<LOCAL>", "https://intranet/x", true},
      {"<local>", "https://intranet.corp/x", false},
      {"<local>", "https://127.0.0.1/x", false},
      {"<local>", "https://[::1]/x", false},
      {"*.corp;<local>", "https://wiki/x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bypassed(c.list, c.url), c.bypassed) << "\"" << c.list << "\" for " << c.url;
  }
}

}  // namespace
