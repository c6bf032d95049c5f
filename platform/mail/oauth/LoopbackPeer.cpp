#include "LoopbackPeer.h"

#include <posix/UniqueFd.h>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace mail::oauth {

namespace {

// The kernel answers a lookup at once; this only bounds a broken one.
constexpr timeval kDiagTimeout{1, 0};

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

// The lookup finds the socket whose local end is the peer's address and
// whose remote end is ours.
DiagRequest Lookup(const sockaddr_in& local, const sockaddr_in& peer)
{
    DiagRequest message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = peer.sin_port;
    message.request.id.idiag_dport = local.sin_port;
    message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return message;
}

bool Matches(const inet_diag_msg& found, const sockaddr_in& local, const sockaddr_in& peer)
{
    // A socket in TIME_WAIT has no owner left (the kernel says uid 0).
    return found.idiag_family == AF_INET && found.idiag_state != TCP_TIME_WAIT &&
           found.id.idiag_sport == peer.sin_port && found.id.idiag_dport == local.sin_port &&
           found.id.idiag_src[0] == peer.sin_addr.s_addr && found.id.idiag_dst[0] == local.sin_addr.s_addr;
}

}  // namespace

posix::Result<uid_t> LoopbackPeerUid(int acceptedFd)
{
    sockaddr_in local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    if (getsockname(acceptedFd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        getpeername(acceptedFd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        local.sin_family != AF_INET || peer.sin_family != AF_INET)
        return posix::Error(ENOTCONN, "not a connected IPv4 socket");
    posix::UniqueFd diag(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag.Valid() ||
        setsockopt(diag.Get(), SOL_SOCKET, SO_RCVTIMEO, &kDiagTimeout, sizeof kDiagTimeout) != 0)
        return posix::LastError("sock_diag");
    DiagRequest message = Lookup(local, peer);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(diag.Get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message))
        return posix::LastError("sock_diag request");
    alignas(nlmsghdr) char buffer[8192];
    const ssize_t n = recv(diag.Get(), buffer, sizeof buffer, 0);
    if (n <= 0)
        return posix::LastError("sock_diag answer");
    // The walk of NLMSG_OK and NLMSG_NEXT, written out: their int and
    // unsigned sizes compare with mixed signs.
    size_t left = static_cast<size_t>(n);
    const char* at = buffer;
    while (left >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, at, sizeof header);
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > left)
            return posix::Error(EPROTO, "a sock_diag answer cut short");
        if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return posix::Error(ENOENT, "sock_diag does not know the socket");  // or has no inet_diag
        inet_diag_msg found;
        std::memcpy(&found, at + NLMSG_HDRLEN, sizeof found);
        if (Matches(found, local, peer))
            return static_cast<uid_t>(found.idiag_uid);
        const size_t step = NLMSG_ALIGN(header.nlmsg_len);
        if (step >= left)
            break;
        at += step;
        left -= step;
    }
    return posix::Error(ENOENT, "sock_diag does not know the socket");
}

}  // namespace mail::oauth
