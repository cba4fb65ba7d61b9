// The private directory's security, as the Windows layer judges it.
#pragma once

#include <windows.h>

#include <string>

#include "agent/base/error.h"

namespace platform::internal {

// privateDirSecurity is the unpack directory's security descriptor: owned by Administrators,
// and only SYSTEM and Administrators have access, inherited by everything inside. The elevated
// setup works with the Administrators group, which the user's unelevated programs do not hold,
// so they can neither change what the setup unpacked and runs nor the directory's security.
inline constexpr wchar_t privateDirSecurity[] = L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// checkPrivate refuses a directory at `path` whose owner and DACL (`sd`) let anyone but SYSTEM
// and Administrators in, or whose volume's flags (`volumeFlags`) say that it keeps no security.
base::Status checkPrivate(PSECURITY_DESCRIPTOR sd, DWORD volumeFlags, const std::string& path);

// keepsSecurity reports whether the system keeps the security descriptors that files are given.
// Wine keeps none: it reports one made up from the Unix file mode, and every program of a Wine
// prefix has the same Unix user's rights, whatever its token says.
bool keepsSecurity();

}  // namespace platform::internal
