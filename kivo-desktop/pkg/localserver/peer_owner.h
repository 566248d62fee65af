// Who owns the other end of a loopback TCP connection. The kernel knows each
// socket's owner; a server that serves only this user asks it for the peer
// socket of every connection it accepts and closes those of anyone else
// before they take a slot.
#pragma once

#include <sys/types.h>

#include "pkg/base/error.h"

namespace kivo::localserver {

// The user owning the peer socket of `fd`, a connected TCP socket (IPv4 or
// IPv6) whose peer is on this machine. Asked of the kernel's socket
// diagnostics by the connection's exact addresses and ports; an error when it
// can't tell: no such socket here, a peer that has already closed its socket,
// or no diagnostics.
Result<uid_t> PeerOwner(int fd);

}  // namespace kivo::localserver
