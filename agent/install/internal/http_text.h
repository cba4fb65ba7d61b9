// Text rules of the HTTP layer that any transport under it shares.
#pragma once

#include <string>
#include <string_view>

#include "agent/base/error.h"
#include "agent/platform/proxy.h"

namespace install::internal {

// trimLine drops a header line's line ending and the spaces around it.
std::string_view trimLine(std::string_view s);

// headerNamed reports whether the header line `line` is of the header `name` (lower case),
// compared without regard to ASCII case.
bool headerNamed(std::string_view line, std::string_view name);

// statusText is a status code with its reason phrase, "404 Not Found"; the standard phrase
// stands in when the status line carried none (every HTTP/2 response).
std::string statusText(int code, std::string_view reason);

// lowerFirst makes "Could not resolve host" read "could not resolve host", leaving "SSL ...".
std::string lowerFirst(std::string s);

// requestError is the RequestError of a GET of `url` that got no response, for `reason`;
// `untrusted` when the server's certificate did not verify.
base::Error requestError(const std::string& url, std::string reason, bool untrusted = false);

// withoutPassword is a proxy URL with the password of its user part left out, for the log:
// "http://alice:secret@proxy:8080" reads "http://alice@proxy:8080".
std::string withoutPassword(std::string_view proxy);

// hidePasswords is a libcurl message with the password left out of each proxy URL it quotes:
// "Unsupported proxy syntax in 'http://alice:secret@proxy:80x'" reads "... 'http://alice@...'".
std::string hidePasswords(std::string_view message);

// usingProxyNote is the line said before a request goes through `proxy` from the system's
// settings: "using proxy http://proxy:8080 from Windows' PAC script".
std::string usingProxyNote(std::string_view proxy, platform::ProxySource source);

// failedRouteNote is the line said when `route` (a proxy, or "" for a direct connection) from
// the system's settings failed for `reason` and the next route of its list is tried.
std::string failedRouteNote(std::string_view route, platform::ProxySource source,
                            std::string_view reason);

}  // namespace install::internal
