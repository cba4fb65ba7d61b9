// Text rules of the HTTP layer that any transport under it shares.
#pragma once

#include <string>
#include <string_view>

#include "agent/base/error.h"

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

}  // namespace install::internal
