// quote: a text in double quotes with special characters escaped, for messages.
#pragma once

#include <string>
#include <string_view>

namespace base {

// quote writes `s` as "…": backslash and double quote escaped, control characters as \n, \t,
// \xNN or \uNNNN, and every byte that is not valid UTF-8 as \xNN.
std::string quote(std::string_view s);

}  // namespace base
