#pragma once
// Sockets, as the daemon's listener, the LMTP and POP3 clients and the
// sign-in's redirect listener use them: every descriptor made here is
// closed on exec and does not block, and every failure holds the errno
// value alone (the callers add their own words).
//
// Any thread; each call blocks at most until its deadline.

#include <posix/Deadline.h>
#include <posix/Io.h>
#include <posix/Result.h>
#include <posix/UniqueFd.h>

#include <cstddef>
#include <netinet/in.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

namespace posix {

// The address of the Unix socket `path`; ENAMETOOLONG where it does not fit.
Result<sockaddr_un> UnixAddress(const std::string& path);

// A new stream socket of `family` (AF_UNIX, AF_INET, AF_INET6).
Result<UniqueFd> StreamSocket(int family);
// A new datagram socket of `family` and `protocol` (AF_NETLINK and
// NETLINK_SOCK_DIAG, say).
Result<UniqueFd> DatagramSocket(int family, int protocol = 0);

// Connects the socket `fd` of StreamSocket() to `address` and waits until
// that is done: the connect's own errno (ENOENT, ECONNREFUSED; EAGAIN for a
// Unix listener whose queue is full), ETIMEDOUT when it has not finished by
// `deadline`, ECANCELED when one of `cancel` is ready first.
Result<> Connect(int fd, const sockaddr* address, socklen_t length, Deadline deadline,
                 std::span<const Watch> cancel = {});

// Listens on a new Unix stream socket at `path` (nothing may be there)
// with room for `backlog` waiting clients. The socket file has `mode` from
// its first moment, whatever the umask, which is never touched: another
// thread may be making files meanwhile.
Result<UniqueFd> Listen(const std::string& path, int backlog, mode_t mode);

// Listens on a new TCP socket bound to `address` (an IPv4 or IPv6 one;
// port 0 for one the kernel picks) with room for `backlog` waiting clients.
Result<UniqueFd> ListenTcp(const sockaddr* address, socklen_t length, int backlog);

// The IPv4 address a socket is bound to (getsockname()) and the one it is
// connected to (getpeername()); EAFNOSUPPORT for a socket of another family.
Result<sockaddr_in> LocalAddressV4(int fd);
Result<sockaddr_in> PeerAddressV4(int fd);

// Who holds the other end of a connected Unix socket, as the kernel took it
// down at the connect (SO_PEERCRED).
Result<ucred> PeerCredentials(int fd);

// Takes one waiting client of the listener `fd`: EAGAIN when none waits
// (one that gave up between a poll and this call included).
Result<UniqueFd> Accept(int fd);

// The name a Unix socket is bound to: its path, "@name" for one in the
// abstract namespace, empty for none.
Result<std::string> SocketName(int fd);

// One recv() without waiting: the bytes received, 0 once the peer has
// closed its end; EAGAIN when nothing is there yet.
Result<size_t> Receive(int fd, std::span<char> into);

// One send() without waiting and without SIGPIPE: the bytes sent, maybe
// fewer than given; EAGAIN when there is no room yet, EPIPE or ECONNRESET
// once the peer has gone. SendTo() the same to `address`, for a datagram.
// Receive() and Send() are a fetch's every read and write: they cost the
// one system call and nothing else.
Result<size_t> Send(int fd, std::string_view data);
Result<size_t> SendTo(int fd, std::string_view data, const sockaddr* address, socklen_t length);

// TCP_NODELAY on a TCP socket: small writes go out at once, without
// waiting for the peer's ACK of the last one.
Result<> SetNoDelay(int fd);
// TCP_QUICKACK: the next segments are acknowledged at once, not after the
// delayed-ACK timer. The kernel leaves that mode again by itself, so a
// caller that wants it for good sets it after every read.
Result<> SetQuickAck(int fd);

}  // namespace posix
