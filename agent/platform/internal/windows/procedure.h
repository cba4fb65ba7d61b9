// Procedures bound at run time from a library in the system directory, with lookup failures
// worded as Windows words them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/base/error.h"

namespace platform::internal {

// winapiMessage is Windows' text for `code` in U.S. English, else in the default language, with
// its trailing line breaks removed; "winapi error #N" when Windows has none.
std::string winapiMessage(uint32_t code);

// systemProcedure loads `library` from the system directory and finds `procedure` in it; the
// library stays loaded once the procedure is found. A library that does not load fails with
// Windows' message alone, a missing procedure with "Failed to find P procedure in L: " and
// Windows' message; either failure's cause is the SysError with Windows' code.
base::Result<void*> systemProcedure(std::string_view library, std::string_view procedure);

}  // namespace platform::internal
