#pragma once
// Who is at the other end of a loopback TCP connection. Anyone on the
// machine can connect to the redirect listener, and the authorization URL
// (state, PKCE challenge, port) is the browser's argv, which every local
// user can read in /proc: so only a connection from a socket of our own
// user may hand in a code. The kernel's socket diagnostics (sock_diag,
// inet_diag) tell the owner of the peer's socket, as identd-style checks
// ask it. Linux only; any thread.

#include <posix/Result.h>

#include <sys/types.h>

namespace mail::oauth {

// The owner's uid of the local socket that `acceptedFd` (an accepted IPv4
// TCP connection) is connected to; fails when the kernel cannot tell (the
// peer is gone or not local, no sock_diag): callers refuse such a peer.
posix::Result<uid_t> LoopbackPeerUid(int acceptedFd);

}  // namespace mail::oauth
