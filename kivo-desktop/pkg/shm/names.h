// Windows object names ("Local\X", "Global\X", "X") as POSIX shared-memory and
// semaphore names. Every named object of the sim interfaces goes through here,
// so a mapping and its event always land in the same namespace.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace kivo::shm {

// "Local\X" and "X" give "/X"; "Global\X" gives "/Global.X"; a run's
// namespace N (SimNamespace) makes them "/N.X" and "/Global.N.X". A NUL or a
// '/' in the name, or an empty name, cannot be expressed and is refused.
Result<std::string> PosixName(std::string_view name);

// The prefix every simulator object name of this run carries: in development
// builds the environment's KIVO_SIM_NAMESPACE (letters, digits, '-' and '_',
// at most 64), so that test runs side by side each publish and read their
// own; empty otherwise, and always in release builds. A value outside those
// characters is refused: the program reports it and exits with status 2.
std::string_view SimNamespace();

// "N." for a run's namespace N, or nothing; for names built outside PosixName.
std::string SimNamespacePrefix();

// An errno as an error whose text is the system's ("No such file or
// directory") and whose detail is the std::error_code.
Error ErrnoError(int err);

// "call: <system error>", the system error kept as the cause.
Error SyscallError(std::string_view call, int err);

}  // namespace kivo::shm
