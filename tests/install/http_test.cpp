#include "agent/install/http.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "support/closed_port.h"
#include "support/connect_proxy.h"
#include "support/https_server.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using install::http::Body;
using install::http::Client;
using install::http::RequestError;
using install::http::Response;

// gzipOf is `s` as one gzip member.
std::string gzipOf(const std::string& s) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, static_cast<uLong>(s.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// readAll reads a body to its end in chunks of `chunk` bytes.
base::Result<std::string> readAll(Body& body, size_t chunk = 4096) {
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    auto n = body.read(std::span<char>(buf.data(), buf.size()));
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// EnvVar sets (or, with nullopt, unsets) one environment variable for a scope.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class Http : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.started()); }

  base::Result<Response> get(const std::string& path, std::chrono::milliseconds limit = 10s,
                             install::http::Transport transport = {}) {
    Client client(limit, transport);
    return client.get(base::background(), server.url() + path);
  }

  testsupport::HttpsServer server;
};

TEST_F(Http, StatusTextIsCodeAndReasonPhrase) {
  server.routes(
      "/ok text=fine\n"
      "/missing status=404\n"
      "/bare status=404 noreason\n"
      "/unknown status=599 noreason\n"
      "/unavailable status=503 noreason\n"
      "/found status=302\n");
  struct Case {
    const char* path;
    int code;
    const char* status;
  } cases[] = {
      {"/ok", 200, "200 OK"},          {"/missing", 404, "404 Not Found"},
      {"/bare", 404, "404 Not Found"},  // no reason phrase on the wire, as over HTTP/2
      {"/unknown", 599, "599"},        {"/unavailable", 503, "503 Service Unavailable"},
      {"/found", 302, "302 Found"},  // a redirect without Location is the response
  };
  for (const Case& c : cases) {
    auto resp = get(c.path);
    ASSERT_TRUE(resp) << c.path << ": " << resp.error().message();
    EXPECT_EQ(resp->statusCode, c.code) << c.path;
    EXPECT_EQ(resp->status, c.status) << c.path;
  }
  auto ok = get("/ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(readAll(ok->body).value(), "fine");
}

TEST_F(Http, FollowsRedirectsUpToTen) {
  // Of several Location headers, libcurl follows the first with a value.
  std::string routes =
      "/moved status=301 location=/elsewhere\n/elsewhere text=here\n"
      "/then-empty status=302 location=/elsewhere|\n/empty-first status=302 location=|/elsewhere\n";
  for (int i = 0; i < 10; i++) {
    routes += fmt::format("/r{} status=302 location=/r{}\n", i, i + 1);
  }
  routes += "/r10 text=ten\n";
  server.routes(routes);

  auto moved = get("/moved");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->status, "200 OK");
  EXPECT_EQ(readAll(moved->body).value(), "here");
  for (const char* path : {"/then-empty", "/empty-first"}) {
    auto followed = get(path);
    ASSERT_TRUE(followed) << path << ": " << followed.error().message();
    EXPECT_EQ(followed->status, "200 OK") << path;
    EXPECT_EQ(readAll(followed->body).value(), "here") << path;
  }

  auto ten = get("/r0");
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(readAll(ten->body).value(), "ten");
  EXPECT_EQ(server.paths().back(), "/r10");
}

// Every failure before the final response's headers is a RequestError naming the URL.
TEST_F(Http, FailuresBeforeTheResponseAreRequestErrors) {
  std::string routes = "/loop status=302 location=/loop\n/slow delay=5 text=late\n";
  for (int i = 0; i <= 10; i++) routes += fmt::format("/r{} status=302 location=/r{}\n", i, i + 1);
  routes += fmt::format("/down status=302 location=http://127.0.0.1:{}/ok\n", server.port());
  server.routes(routes);
  testsupport::ClosedPort closed;
  std::string stall = fmt::format("https://127.0.0.1:{}/x", server.stallPort());
  const std::string caFile = testsupport::trustTestCA() + "/ca.pem";

  struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds limit;
    install::http::Transport transport;
    std::optional<std::string> caFile;
    const char* reasonHas;
  } cases[] = {
      {"refused", fmt::format("https://127.0.0.1:{}/x", closed.port()), 10s, {}, caFile, "connect"},
      {"unresolvable", "https://tarnel-test.invalid/x", 10s, {}, caFile, "resolve"},
      {"untrusted", server.url() + "/ok", 10s, {}, std::nullopt, "certificate"},
      {"redirect limit", server.url() + "/r0", 10s, {}, caFile, "redirects"},
      {"redirect loop", server.url() + "/loop", 10s, {}, caFile, "redirects"},
      {"downgrade to http", server.url() + "/down", 10s, {}, caFile, "http"},
      {"slow headers", server.url() + "/slow", 300ms, {}, caFile, "timed out"},
      {"stalled handshake", stall, 300ms, {}, caFile, "timed out"},
      {"handshake limit",
       stall,
       10s,
       {.tlsHandshakeTimeout = 300ms},
       caFile,
       "TLS handshake timeout"},
      {"connect limit", stall, 10s, {.connectTimeout = 300ms}, caFile, "timeout"},
      {"malformed", "https://[::1/x", 10s, {}, caFile, "URL"},
      {"not https", "ftp://127.0.0.1/x", 10s, {}, caFile, "ftp"},
  };
  for (const Case& c : cases) {
    EnvVar trust("SSL_CERT_FILE", c.caFile);
    Client client(c.limit, c.transport);
    auto resp = client.get(base::background(), c.url);
    ASSERT_FALSE(resp) << c.name;
    const RequestError* req = base::as<RequestError>(resp.error());
    ASSERT_NE(req, nullptr) << c.name << ": " << resp.error().message();
    EXPECT_EQ(req->op, "Get") << c.name;
    EXPECT_EQ(req->url, c.url) << c.name;
    EXPECT_NE(req->reason.find(c.reasonHas), std::string::npos) << c.name << ": " << req->reason;
    EXPECT_EQ(resp.error().message(), fmt::format("Get \"{}\": {}", c.url, req->reason)) << c.name;
  }
  // The downgrade was refused before anything was sent over plain http.
  for (const std::string& p : server.paths()) EXPECT_NE(p, "/ok");
}

TEST_F(Http, CancelledContextEndsTheWaitForHeaders) {
  server.routes("/slow delay=5 text=late\n");
  base::Context ctx;
  // Cancelled once the server has the request, so that the client is waiting for headers.
  std::thread canceller([&] {
    auto asked = [&] {
      std::vector<std::string> paths = server.paths();
      return std::find(paths.begin(), paths.end(), "/slow") != paths.end();
    };
    EXPECT_TRUE(testsupport::eventually(asked)) << "the server did not get the request";
    ctx.cancelled = true;
  });
  Client client(10s);
  auto resp = client.get(ctx, server.url() + "/slow");
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_NE(base::as<RequestError>(resp.error()), nullptr);
}

// After the headers, a cut or stalled body is the body reader's plain error.
TEST_F(Http, BodyFailuresAreReadErrors) {
  server.routes(
      "/cut size=100 send=10\n"
      "/stalled size=100000 send=1000 stall=5\n");
  struct Case {
    const char* path;
    size_t sent;
  } cases[] = {{"/cut", 10}, {"/stalled", 1000}};
  for (const Case& c : cases) {
    auto resp = get(c.path, 500ms);
    ASSERT_TRUE(resp) << c.path << ": " << resp.error().message();
    EXPECT_EQ(resp->status, "200 OK");
    std::string got;
    std::optional<base::Error> failed;
    char buf[256];
    for (;;) {
      auto n = resp->body.read(buf);
      if (!n) {
        failed = n.error();
        break;
      }
      ASSERT_NE(*n, 0u) << c.path << ": the body ended without an error";
      got.append(buf, *n);
    }
    EXPECT_EQ(got.size(), c.sent) << c.path;
    const base::Error& err = *failed;
    EXPECT_EQ(base::as<RequestError>(err), nullptr) << c.path << ": " << err.message();
    EXPECT_NE(err.message().find(server.url() + c.path), std::string::npos) << err.message();
  }
}

TEST_F(Http, GzipIsDecodedAndLargeBodiesStream) {
  std::string pattern;
  for (uint64_t i = 0; pattern.size() < 3 * 1024 * 1024; i++)
    pattern += fmt::format("{:08x}\n", i * 7919);
  server.putFile("pattern", pattern);
  server.routes(
      "/zipped file=pattern gzip\n"
      "/plain file=pattern\n"
      "/bomb size=20000000 gzip\n");

  for (const char* path : {"/zipped", "/plain"}) {
    auto resp = get(path);
    ASSERT_TRUE(resp) << resp.error().message();
    auto body = readAll(resp->body, 1000);
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_TRUE(*body == pattern) << path << ": " << body->size() << " bytes";
  }
  // 20 MB of one byte, about 20 KB on the wire, read through without holding it whole. The
  // limit is generous: a sanitizer build on a busy machine decodes slowly.
  auto bomb = get("/bomb", 120s);
  ASSERT_TRUE(bomb);
  size_t total = 0;
  bool allX = true;
  char buf[65536];
  for (;;) {
    auto n = bomb->body.read(buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    for (size_t i = 0; i < *n; i++) allX = allX && buf[i] == 'x';
    total += *n;
  }
  EXPECT_EQ(total, 20000000u);
  EXPECT_TRUE(allX);
  EXPECT_EQ(server.requests().front(), "GET /zipped gzip");
}

// Only a body whose one coding is gzip is decoded; any other, layers of gzip included, reaches
// the reader as it came, so that a digest or signature check refuses it.
TEST_F(Http, OnlyASingleGzipCodingIsDecoded) {
  std::string once = gzipOf("release"), twice = gzipOf(once), members = once + gzipOf(" 1.4.2");
  server.putFile("once", once);
  server.putFile("twice", twice);
  server.putFile("members", members);
  server.putFile("cut", once.substr(0, once.size() - 4));
  server.routes(
      "/twice file=twice coding=gzip,gzip\n/deflate file=once coding=deflate\n"
      "/zstd file=once coding=zstd\n/upper file=once coding=GZIP\n"
      "/members file=members coding=gzip\n/empty text= coding=gzip\n"
      "/cut file=cut coding=gzip\n/bad text=plain coding=gzip\n");
  struct Case {
    const char* path;
    std::string body;  // or, where it starts with "error: ", the message's end
  } cases[] = {
      {"/twice", twice},
      {"/deflate", once},
      {"/zstd", once},
      {"/upper", "release"},
      {"/members", "release 1.4.2"},
      {"/empty", ""},
      {"/cut", "error: /cut\": gzip: unexpected EOF"},
      {"/bad", "error: /bad\": gzip: incorrect header check"},
  };
  for (const Case& c : cases) {
    auto resp = get(c.path);
    ASSERT_TRUE(resp) << c.path << ": " << resp.error().message();
    auto body = readAll(resp->body);
    if (c.body.starts_with("error: ")) {
      ASSERT_FALSE(body) << c.path;
      EXPECT_TRUE(body.error().message().starts_with("read body of \"" + server.url()))
          << body.error().message();
      EXPECT_TRUE(body.error().message().ends_with(c.body.substr(7))) << body.error().message();
    } else {
      ASSERT_TRUE(body) << c.path << ": " << body.error().message();
      EXPECT_TRUE(*body == c.body) << c.path << ": " << body->size() << " bytes";
    }
  }
}

TEST_F(Http, ClosingABodyEarlyEndsTheTransfer) {
  server.routes("/big size=5000000\n/ok text=fine\n");
  Client client(10s);
  auto resp = client.get(base::background(), server.url() + "/big");
  ASSERT_TRUE(resp);
  char buf[10];
  ASSERT_TRUE(resp->body.read(buf));
  resp->body.close();
  EXPECT_FALSE(resp->body.read(buf));
  auto again = client.get(base::background(), server.url() + "/ok");
  ASSERT_TRUE(again);
  EXPECT_EQ(readAll(again->body).value(), "fine");
}

// A tunnelling proxy on loopback that records what it was asked; requests must go through it.
class Proxy : public Http {
 protected:
  void SetUp() override {
    Http::SetUp();
    ASSERT_TRUE(proxy.started());
  }

  testsupport::ConnectProxy proxy;
};

TEST_F(Proxy, RequestsGoThroughTheProxyFromTheEnvironment) {
  server.routes("/ok text=fine\n/missing status=404\n");
  std::string tunnel = fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\n", server.port());
  EnvVar noProxy("no_proxy", std::nullopt), noProxyUpper("NO_PROXY", std::nullopt);
  for (const char* var : {"https_proxy", "HTTPS_PROXY"}) {
    EnvVar lower("https_proxy", std::nullopt), upper("HTTPS_PROXY", std::nullopt);
    EnvVar set(var, proxy.url());
    size_t before = server.requests().size();
    auto ok = get("/ok");
    ASSERT_TRUE(ok) << var << ": " << ok.error().message();
    EXPECT_EQ(readAll(ok->body).value(), "fine");
    // The proxy's own "200 Connection established" is not the response.
    auto missing = get("/missing");
    ASSERT_TRUE(missing) << var << ": " << missing.error().message();
    EXPECT_EQ(missing->status, "404 Not Found") << var;
    EXPECT_EQ(server.requests().size(), before + 2);
  }
  // Every request was a tunnel to the server, one for each.
  std::string said = proxy.log();
  std::string tunnels;
  for (int i = 0; i < 4; i++) tunnels += tunnel;
  EXPECT_EQ(said, tunnels);

  // With no proxy at the address the environment names, the request fails before any response.
  testsupport::ClosedPort nothing;
  EnvVar set("https_proxy", fmt::format("http://127.0.0.1:{}", nothing.port()));
  auto unreachable = get("/ok");
  ASSERT_FALSE(unreachable);
  EXPECT_NE(base::as<RequestError>(unreachable.error()), nullptr) << unreachable.error().message();
}

// The routes of the system's proxy settings, given by a stand-in for platform::systemProxy, with
// none of the environment's proxy variables set.
class SystemProxy : public Proxy {
 protected:
  using Decide = std::function<std::optional<platform::SystemProxy>(const std::string& url)>;

  // routedBy is a transport that asks `decide` for the routes of every URL, keeping the URLs
  // asked and the lines noted.
  install::http::Transport routedBy(Decide decide) {
    install::http::Transport transport;
    transport.systemProxy = [this, decide](const std::string& url) {
      asked.push_back(url);
      return decide(url);
    };
    transport.note = [this](const std::string& line) { notes.push_back(line); };
    return transport;
  }
  // always routes every URL by `routes` from `source`.
  install::http::Transport always(std::vector<std::string> routes,
                                  platform::ProxySource source = platform::ProxySource::pac) {
    return routedBy([routes, source](const std::string&) {
      return platform::SystemProxy{routes, source};
    });
  }

  // tunnels is the proxy's log of tunnels to the test server at `host`, `count` times.
  std::string tunnels(const std::string& host, int count) const {
    std::string out;
    for (int i = 0; i < count; i++)
      out += fmt::format("CONNECT {}:{} HTTP/1.1\n", host, server.port());
    return out;
  }

  std::vector<std::string> asked, notes;
  EnvVar http{"http_proxy", std::nullopt}, httpUpper{"HTTP_PROXY", std::nullopt};
  EnvVar https{"https_proxy", std::nullopt}, httpsUpper{"HTTPS_PROXY", std::nullopt};
  EnvVar all{"all_proxy", std::nullopt}, allUpper{"ALL_PROXY", std::nullopt};
  EnvVar no{"no_proxy", std::nullopt}, noUpper{"NO_PROXY", std::nullopt};
};

TEST_F(SystemProxy, RequestsGoThroughTheProxyTheSystemNamesWithOneLineSaid) {
  server.routes("/ok text=fine\n/missing status=404\n");
  Client client(10s, always({proxy.url()}));
  auto ok = client.get(base::background(), server.url() + "/ok");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(readAll(ok->body).value(), "fine");
  auto missing = client.get(base::background(), server.url() + "/missing");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->status, "404 Not Found");
  EXPECT_EQ(proxy.log(), tunnels("127.0.0.1", 2));
  EXPECT_EQ(asked, (std::vector<std::string>{server.url() + "/ok", server.url() + "/missing"}));
  EXPECT_EQ(notes,
            std::vector<std::string>{"using proxy " + proxy.url() + " from Windows' PAC script"});
}

TEST_F(SystemProxy, ADirectRouteOrNoSettingGoesDirectWithNothingSaid) {
  server.routes("/ok text=fine\n");
  for (auto transport : {always({""}), routedBy([](const std::string&) {
                           return std::optional<platform::SystemProxy>();
                         })}) {
    auto ok = get("/ok", 10s, transport);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(readAll(ok->body).value(), "fine");
  }
  EXPECT_EQ(proxy.log(), "");
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(notes, std::vector<std::string>{});
}

// Each URL a request leads to is routed on its own: a redirect to another host may go direct
// where the first went through the proxy, and the other way round.
TEST_F(SystemProxy, EachRedirectIsRoutedByItsOwnHost) {
  std::string localhost = fmt::format("https://localhost:{}", server.port());
  server.routes(
      fmt::format("/away status=302 location={}/there\n/back status=302 location={}/there\n/there "
                  "text=here\n",
                  localhost, server.url()));
  struct Case {
    std::string from;
    std::string proxied;  // the host that goes through the proxy
  } cases[] = {{server.url() + "/away", "127.0.0.1"}, {localhost + "/back", "localhost"}};
  for (const Case& c : cases) {
    asked.clear();
    testsupport::ConnectProxy only;
    auto transport = routedBy([&](const std::string& url) {
      bool proxied = install::http::urlHost(url)->starts_with(c.proxied + ":");
      return platform::SystemProxy{{proxied ? only.url() : ""}, platform::ProxySource::pac};
    });
    Client client(10s, transport);
    auto resp = client.get(base::background(), c.from);
    ASSERT_TRUE(resp) << c.from << ": " << resp.error().message();
    EXPECT_EQ(readAll(resp->body).value(), "here");
    EXPECT_EQ(only.log(), tunnels(c.proxied, 1)) << c.from;
    ASSERT_EQ(asked.size(), 2u) << c.from;
    EXPECT_EQ(asked[0], c.from);
    EXPECT_TRUE(asked[1].ends_with("/there")) << asked[1];
  }
}

// Redirects followed by the client itself, as it does when routing, behave as libcurl's own:
// the same limit, the same refusal of plain http, the same messages.
TEST_F(SystemProxy, RoutedRedirectsKeepTheirRules) {
  std::string routes =
      "/loop status=302 location=/loop\n/elsewhere text=here\n"
      "/then-empty status=302 location=/elsewhere|\n"
      "/empty-first status=302 location=|/elsewhere\n"
      "/slow delay=5 text=late\n/to-slow status=302 location=/slow\n";
  for (int i = 0; i <= 10; i++) routes += fmt::format("/r{} status=302 location=/r{}\n", i, i + 1);
  routes += fmt::format("/down status=302 location=http://127.0.0.1:{}/ok\n", server.port());
  server.routes(routes);

  for (const char* path : {"/then-empty", "/empty-first"}) {
    auto resp = get(path, 10s, always({""}));
    ASSERT_TRUE(resp) << path << ": " << resp.error().message();
    EXPECT_EQ(readAll(resp->body).value(), "here") << path;
  }
  auto ten = get("/r1", 10s, always({""}));
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(ten->status, "404 Not Found");
  EXPECT_EQ(server.paths().back(), "/r11") << "ten redirects from /r1 are followed";
  for (const char* path : {"/r0", "/loop", "/down"}) {
    auto own = get(path);
    auto routed = get(path, 10s, always({""}));
    ASSERT_FALSE(own) << path;
    ASSERT_FALSE(routed) << path;
    EXPECT_EQ(routed.error().message(), own.error().message()) << path;
    EXPECT_NE(base::as<RequestError>(routed.error()), nullptr) << path;
  }
  // The overall limit covers every URL of the request.
  auto started = std::chrono::steady_clock::now();
  auto slow = get("/to-slow", 500ms, always({""}));
  ASSERT_FALSE(slow);
  EXPECT_NE(base::as<RequestError>(slow.error())->reason.find("timed out"), std::string::npos)
      << slow.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

// A route that cannot be connected to gives way to the next of its list, a direct connection
// included; a route that answers, even with a refusal, does not.
TEST_F(SystemProxy, ARouteThatCannotBeReachedGivesWayToTheNext) {
  server.routes("/ok text=fine\n");
  testsupport::ClosedPort closed, other;
  std::string down = fmt::format("http://127.0.0.1:{}", closed.port());
  std::string alsoDown = fmt::format("http://127.0.0.1:{}", other.port());
  struct Case {
    std::vector<std::string> routes;
    std::string tunnelled;
  } cases[] = {
      {{down, proxy.url()}, tunnels("127.0.0.1", 1)},
      {{down, ""}, ""},
      {{"http://tarnel-test.invalid:3128", down, ""}, ""},
  };
  for (const Case& c : cases) {
    std::string before = proxy.log();
    notes.clear();
    auto ok = get("/ok", 10s, always(c.routes));
    ASSERT_TRUE(ok) << c.routes[0] << ": " << ok.error().message();
    EXPECT_EQ(readAll(ok->body).value(), "fine");
    EXPECT_EQ(proxy.log(), before + c.tunnelled);
    // Each route tried is said, and each that failed with why.
    std::vector<std::string> said;
    for (const std::string& route : c.routes) {
      if (route.empty()) break;
      said.push_back("using proxy " + route + " from Windows' PAC script");
      if (route == proxy.url()) break;
      said.push_back("proxy " + route + " from Windows' PAC script could not be reached (");
    }
    ASSERT_EQ(notes.size(), said.size()) << c.routes[0];
    for (size_t i = 0; i < said.size(); i++) {
      EXPECT_TRUE(notes[i].starts_with(said[i])) << notes[i];
      if (said[i].starts_with("proxy ")) {
        EXPECT_TRUE(notes[i].ends_with("); trying the next in its list")) << notes[i];
      }
    }
  }

  auto none = get("/ok", 10s, always({down, alsoDown}));
  ASSERT_FALSE(none);
  const RequestError* req = base::as<RequestError>(none.error());
  ASSERT_NE(req, nullptr) << none.error().message();
  EXPECT_NE(req->reason.find(std::to_string(other.port())), std::string::npos) << req->reason;

  testsupport::ConnectProxy asking({.login = "alice:s3cret"});
  size_t served = server.requests().size();
  auto refused = get("/ok", 10s, always({asking.url(), ""}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("CONNECT tunnel failed, response 407"),
            std::string::npos)
      << refused.error().message();
  EXPECT_EQ(server.requests().size(), served) << "no direct connection after the refusal";
}

// A proxy's Basic login comes from the user part of its URL; its password is never said.
TEST_F(SystemProxy, ProxyLoginsAndTheirRefusals) {
  server.routes("/ok text=fine\n");
  testsupport::ConnectProxy asking({.login = "alice:s3cret"});
  std::string withLogin = fmt::format("http://alice:s3cret@127.0.0.1:{}", asking.port());
  std::string wrongLogin = fmt::format("http://alice:wrong@127.0.0.1:{}", asking.port());

  auto ok = get("/ok", 10s, always({withLogin}, platform::ProxySource::fixed));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(readAll(ok->body).value(), "fine");
  EXPECT_EQ(notes, std::vector<std::string>{fmt::format(
                       "using proxy http://alice@127.0.0.1:{} from Windows' fixed proxy setting",
                       asking.port())});
  {
    EnvVar set("https_proxy", withLogin);
    auto viaEnvironment = get("/ok", 10s, always({""}));
    ASSERT_TRUE(viaEnvironment) << viaEnvironment.error().message();
  }
  EXPECT_EQ(asking.log().find("refused login"), std::string::npos) << asking.log();

  for (const std::string& route : {asking.url(), wrongLogin}) {
    auto refused = get("/ok", 10s, always({route}));
    ASSERT_FALSE(refused) << route;
    const RequestError* req = base::as<RequestError>(refused.error());
    ASSERT_NE(req, nullptr) << refused.error().message();
    EXPECT_EQ(req->reason, "CONNECT tunnel failed, response 407") << route;
  }
  EXPECT_NE(asking.log().find("refused login"), std::string::npos) << asking.log();
  for (const std::string& line : notes) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  for (const std::string& line : notes) EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
}

// The environment's proxy variables keep their meaning and precedence: with any of them set,
// the system's settings are not asked.
TEST_F(SystemProxy, TheEnvironmentsVariablesComeFirst) {
  server.routes("/ok text=fine\n");
  testsupport::ConnectProxy fromSystem;
  for (const char* var : {"https_proxy", "HTTPS_PROXY", "all_proxy"}) {
    EnvVar set(var, proxy.url());
    auto ok = get("/ok", 10s, always({fromSystem.url()}));
    ASSERT_TRUE(ok) << var << ": " << ok.error().message();
  }
  for (const char* var : {"no_proxy", "NO_PROXY", "http_proxy"}) {
    EnvVar set(var, std::string(var) == "http_proxy" ? proxy.url() : "*");
    auto ok = get("/ok", 10s, always({fromSystem.url()}));
    ASSERT_TRUE(ok) << var << ": " << ok.error().message();
  }
  EXPECT_EQ(proxy.log(), tunnels("127.0.0.1", 3));
  EXPECT_EQ(fromSystem.log(), "");
  EXPECT_EQ(asked, std::vector<std::string>{});
  EXPECT_EQ(notes, std::vector<std::string>{});
}

}  // namespace

namespace {

TEST(UrlHost, TakesTheHostWithThePortTheUrlNames) {
  struct Case {
    std::string url;
    std::optional<std::string> host;
  } cases[] = {
      {"https://releases.tarnel.example", "releases.tarnel.example"},
      {"https://releases.tarnel.example/", "releases.tarnel.example"},
      {"https://127.0.0.1:18443/base", "127.0.0.1:18443"},
      {"https://user@[::1]:8443", "[::1]:8443"},
      {"releases.tarnel.example", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(install::http::urlHost(c.url), c.host) << c.url;
}

}  // namespace
