// Windows object names ("Local\X", "Global\X", "X") as POSIX shared-memory and
// semaphore names. Every named object of the sim interfaces goes through here,
// so a mapping and its event always land in the same namespace.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace kivo::shm {

// "Local\X" and "X" give "/X"; "Global\X" gives "/Global.X". A NUL or a '/'
// in the name, or an empty name, cannot be expressed and is refused.
Result<std::string> PosixName(std::string_view name);

// An errno as an error whose text is the system's ("No such file or
// directory") and whose detail is the std::error_code.
Error ErrnoError(int err);

// "call: <system error>", the system error kept as the cause.
Error SyscallError(std::string_view call, int err);

}  // namespace kivo::shm
