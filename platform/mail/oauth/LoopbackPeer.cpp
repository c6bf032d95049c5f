/*
 * Asks the kernel over netlink which user owns the far end of an accepted connection.
 * LoopbackPeerUid() takes both addresses from the accepted socket, Lookup() turns them round into
 * a request, and Answer() waits for the reply. OwnerIn() walks the reply's messages and trusts a
 * uid only when Matches() finds the very connection asked for. Every doubt ends in an error, never
 * in a default uid.
 */
#include "LoopbackPeer.h"

#include <posix/Socket.h>
#include <posix/UniqueFd.h>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <string_view>

namespace mail::oauth {

namespace {

// The kernel answers a lookup at once; this only bounds a broken one.
constexpr std::chrono::seconds kDiagTimeout{1};

// Sent as raw bytes, so the header must come first with the request straight after it, as netlink
// lays out a message.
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
    // Without a dump flag this asks for one socket, not a list of them.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // Seen from the peer, source and destination swap: for a browser on port 40000 connected to
    // our 5000, sport is 40000 and dport 5000. Ports and addresses stay in network byte order
    // throughout.
    message.request.id.idiag_sport = peer.sin_port;
    message.request.id.idiag_dport = local.sin_port;
    message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    // We do not know the socket's cookie; this value tells the kernel not to compare it.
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

// The uid in the kernel's answer to Lookup(). The walk of NLMSG_OK and
// NLMSG_NEXT, written out: their int and unsigned sizes compare with mixed
// signs.
posix::Result<uid_t> OwnerIn(std::span<const char> answer, const sockaddr_in& local, const sockaddr_in& peer)
{
    size_t left = answer.size();
    const char* at = answer.data();
    while (left >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        // Copied out, since a span of char promises no alignment for the header.
        std::memcpy(&header, at, sizeof header);
        // The claimed length is checked against the bytes left before anything behind the header
        // is read.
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
        // Messages start at multiples of 4, but the last may lack its padding: with length and
        // `left` both 90 the step is 92, and subtracting it would wrap the unsigned `left` round.
        if (step >= left)
            break;
        at += step;
        left -= step;
    }
    return posix::Error(ENOENT, "sock_diag does not know the socket");
}

// One answer of the kernel, waited for at most kDiagTimeout.
posix::Result<size_t> Answer(int fd, std::span<char> into)
{
    // Stands as the result when the wait ends without an answer, so a timeout is reported as
    // EAGAIN.
    posix::Result<size_t> got = posix::Error(EAGAIN);
    if (posix::WaitFor(fd, POLLIN, posix::Deadline::In(kDiagTimeout)) == posix::WaitResult::Ready)
        got = posix::Receive(fd, into);
    if (!got)
        return posix::Explained(got.Failure(), "sock_diag answer");
    if (got.Value() == 0)
        return posix::Error(ENODATA, "sock_diag answer: empty");
    return got;
}

}  // namespace

posix::Result<uid_t> LoopbackPeerUid(int acceptedFd)
{
    posix::Result<sockaddr_in> local = posix::LocalAddressV4(acceptedFd);
    posix::Result<sockaddr_in> peer = posix::PeerAddressV4(acceptedFd);
    if (!local || !peer)
        return posix::Error(ENOTCONN, "not a connected IPv4 socket");
    posix::Result<posix::UniqueFd> diag = posix::DatagramSocket(AF_NETLINK, NETLINK_SOCK_DIAG);
    if (!diag)
        return posix::Explained(diag.Failure(), "sock_diag");
    const DiagRequest message = Lookup(local.Value(), peer.Value());
    // The zeroed port ID addresses the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    posix::Result<size_t> sent = posix::SendTo(
        diag.Value().Get(), std::string_view(reinterpret_cast<const char*>(&message), sizeof message),
        reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (!sent)
        return posix::Explained(sent.Failure(), "sock_diag request");
    if (sent.Value() != sizeof message)
        return posix::Error(EMSGSIZE, "sock_diag request: cut short");
    // Aligned for the netlink header; only the `n` bytes received are passed on, so the
    // uninitialised rest is never read.
    alignas(nlmsghdr) char buffer[8192];
    const size_t n = TRY(Answer(diag.Value().Get(), buffer));
    return OwnerIn(std::span<const char>(buffer, n), local.Value(), peer.Value());
}

}  // namespace mail::oauth
