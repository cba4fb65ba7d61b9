// The user's proxy settings through WinHTTP, which reads them (the binary
// DefaultConnectionSettings value under HKCU's Internet Settings) and evaluates PAC scripts.
// winhttp.dll is not one of Windows' known DLLs: it is loaded from the system directory at run
// time, never named in the import table.
#include "agent/platform/proxy.h"

#include <windows.h>
#include <winhttp.h>

#include <mutex>

#include "agent/base/ascii.h"
#include "agent/platform/internal/windows/procedure.h"
#include "agent/platform/internal/windows/wide.h"

namespace platform {

using internal::narrow;
using internal::systemProcedure;
using internal::wide;

namespace {

// WinHttp holds the procedures of winhttp.dll that proxy resolution uses.
struct WinHttp {
  decltype(&::WinHttpGetIEProxyConfigForCurrentUser) getIEProxyConfig;
  decltype(&::WinHttpOpen) open;
  decltype(&::WinHttpGetProxyForUrl) getProxyForUrl;
  decltype(&::WinHttpCloseHandle) closeHandle;
};

template <class F>
bool bind(F& f, const char* name) {
  f = reinterpret_cast<F>(systemProcedure("winhttp.dll", name).value_or(nullptr));
  return f != nullptr;
}

std::optional<WinHttp> loadWinHttp() {
  WinHttp w{};
  if (!bind(w.getIEProxyConfig, "WinHttpGetIEProxyConfigForCurrentUser") ||
      !bind(w.open, "WinHttpOpen") || !bind(w.getProxyForUrl, "WinHttpGetProxyForUrl") ||
      !bind(w.closeHandle, "WinHttpCloseHandle")) {
    return std::nullopt;
  }
  return w;
}

// taken is a string that WinHTTP allocated, as UTF-8, freed.
std::string taken(wchar_t* s) {
  if (s == nullptr) return "";
  std::string out = narrow(s);
  GlobalFree(s);
  return out;
}

// scriptUnusable reports whether WinHttpGetProxyForUrl's failure `code` says that no PAC script
// can be had or run at all, rather than that it gave no answer for one URL.
bool scriptUnusable(DWORD code) {
  return code == ERROR_WINHTTP_AUTODETECTION_FAILED ||
         code == ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT ||
         code == ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT ||
         code == ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR || code == ERROR_WINHTTP_LOGIN_FAILURE;
}

// Settings is the user's proxy configuration as WinHTTP reads it.
struct Settings {
  bool autoDetect = false;
  std::string autoConfigUrl;
  std::string proxy;
  std::string bypass;
};

// Resolver answers for the whole process: the settings are read once, one WinHTTP session
// keeps the PAC script it fetched, and a way that failed is not tried again.
class Resolver {
 public:
  std::optional<SystemProxy> resolve(const std::string& url) {
    std::lock_guard lock(mutex_);
    if (!ready_) setUp();
    if (!winhttp_) return std::nullopt;
    if (settings_.autoDetect && !detectFailed_) {
      if (auto found = fromScript(url, nullptr, detectFailed_)) {
        return SystemProxy{*found, ProxySource::detected};
      }
    }
    if (!settings_.autoConfigUrl.empty() && !pacFailed_) {
      std::wstring script = wide(settings_.autoConfigUrl);
      if (auto found = fromScript(url, script.c_str(), pacFailed_)) {
        return SystemProxy{*found, ProxySource::pac};
      }
    }
    if (settings_.proxy.empty()) return std::nullopt;
    return SystemProxy{routesFor(url, settings_.proxy, settings_.bypass), ProxySource::fixed};
  }

 private:
  void setUp() {
    ready_ = true;
    winhttp_ = loadWinHttp();
    if (!winhttp_) return;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!winhttp_->getIEProxyConfig(&config)) {
      winhttp_.reset();
      return;
    }
    settings_.autoDetect = config.fAutoDetect != FALSE;
    settings_.autoConfigUrl = taken(config.lpszAutoConfigUrl);
    settings_.proxy = taken(config.lpszProxy);
    settings_.bypass = taken(config.lpszProxyBypass);
  }

  // fromScript evaluates the PAC script at `scriptUrl`, or the one automatic detection finds
  // when it is null, for `url`; nullopt when it gives no answer for the URL. `unusable` is set
  // when no script can be had or run at all, so that it is not tried again.
  std::optional<std::vector<std::string>> fromScript(const std::string& url,
                                                     const wchar_t* scriptUrl, bool& unusable) {
    if (session_ == nullptr) {
      session_ = winhttp_->open(L"Tarnel Setup", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
      if (session_ == nullptr) return std::nullopt;
    }
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (scriptUrl == nullptr) {
      options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    } else {
      options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = scriptUrl;
    }
    std::wstring target = wide(url);
    WINHTTP_PROXY_INFO info{};
    BOOL answered = winhttp_->getProxyForUrl(session_, target.c_str(), &options, &info);
    if (!answered && GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
      // A script behind a login gets the signed-in user's account, asked only then (as
      // Microsoft advises: logging on costs time).
      options.fAutoLogonIfChallenged = TRUE;
      answered = winhttp_->getProxyForUrl(session_, target.c_str(), &options, &info);
    }
    if (!answered) {
      unusable = scriptUnusable(GetLastError());
      return std::nullopt;
    }
    std::string proxy = taken(info.lpszProxy);
    std::string bypass = taken(info.lpszProxyBypass);
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
      return std::vector<std::string>{""};
    }
    return routesFor(url, proxy, bypass);
  }

  // routesFor is a proxy list and its bypass list applied to `url`: a direct connection when
  // the URL is bypassed or no entry applies.
  static std::vector<std::string> routesFor(const std::string& url, const std::string& proxy,
                                            const std::string& bypass) {
    if (bypassed(bypass, url)) return {""};
    std::string scheme = url.substr(0, url.find(':'));
    for (char& c : scheme) c = base::asciiLower(c);
    std::vector<std::string> routes = parseProxyList(proxy, scheme);
    if (routes.empty()) routes.emplace_back();
    return routes;
  }

  std::mutex mutex_;
  bool ready_ = false;
  std::optional<WinHttp> winhttp_;
  Settings settings_;
  HINTERNET session_ = nullptr;  // kept for the process: it holds the fetched PAC script
  bool detectFailed_ = false;
  bool pacFailed_ = false;
};

}  // namespace

std::optional<SystemProxy> systemProxy(const std::string& url) {
  static Resolver resolver;
  return resolver.resolve(url);
}

}  // namespace platform
