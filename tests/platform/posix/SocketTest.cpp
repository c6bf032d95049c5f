#include <posix/Socket.h>

#include "Scoped.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough for a loaded machine; a connect that should fail at once
// and hangs instead runs into it and shows as ETIMEDOUT.
constexpr auto kGenerous = 30s;

posix::Result<posix::UniqueFd> ConnectTo(const sockaddr* address, socklen_t length, posix::Deadline deadline,
                                         std::span<const posix::Watch> cancel = {})
{
    posix::UniqueFd fd = TRY(posix::StreamSocket(address->sa_family));
    TRY(posix::Connect(fd.Get(), address, length, deadline, cancel));
    return fd;
}

posix::Result<posix::UniqueFd> ConnectPath(const std::string& path, posix::Deadline deadline)
{
    const sockaddr_un address = TRY(posix::UnixAddress(path));
    return ConnectTo(reinterpret_cast<const sockaddr*>(&address), sizeof address, deadline);
}

// A TCP socket of 127.0.0.1 on a port of the kernel's choice; listening
// with `backlog` unless that is negative.
struct Loopback {
    posix::UniqueFd fd;
    sockaddr_in address{};
    const sockaddr* Address() const { return reinterpret_cast<const sockaddr*>(&address); }
};

Loopback BindLoopback(int backlog)
{
    Loopback bound;
    bound.fd = posix::StreamSocket(AF_INET).TakeValue();
    bound.address.sin_family = AF_INET;
    bound.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof bound.address;
    EXPECT_EQ(::bind(bound.fd.Get(), bound.Address(), length), 0);
    EXPECT_EQ(::getsockname(bound.fd.Get(), reinterpret_cast<sockaddr*>(&bound.address), &length), 0);
    if (backlog >= 0) {
        EXPECT_EQ(::listen(bound.fd.Get(), backlog), 0);
    }
    return bound;
}

// A connect that cannot succeed ends with the kernel's reason at once,
// never with a wait for the deadline.
TEST(SocketTest, AConnectNobodyAnswersFailsWithItsReason)
{
    const fs::path dir = testsupport::FreshDir("socket-refused");
    struct Case {
        const char* what;
        std::function<std::string()> prepare;  // the path to connect to
        int code;
    };
    posix::UniqueFd kept;
    const Case cases[] = {
        {"no file", [&] { return (dir / "missing").string(); }, ENOENT},
        {"a regular file",
         [&] {
             testsupport::WriteFile(dir / "plain", "x");
             return (dir / "plain").string();
         },
         ECONNREFUSED},
        {"a listener that went away",
         [&] {
             std::string path = dir / "gone";
             (void)posix::Listen(path, 1, 0600);  // closed at once, its file stays
             return path;
         },
         ECONNREFUSED},
        {"a listener whose queue is full",
         [&] {
             std::string path = dir / "full";
             kept = posix::Listen(path, 0, 0600).TakeValue();
             return path;
         },
         EAGAIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = c.prepare();
        std::vector<posix::UniqueFd> queued;
        posix::Result<posix::UniqueFd> connected = ConnectPath(path, posix::Deadline::In(kGenerous));
        // The queue takes a client or two before it is full.
        for (int i = 0; connected && i < 8; ++i) {
            queued.push_back(connected.TakeValue());
            connected = ConnectPath(path, posix::Deadline::In(kGenerous));
        }
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.Failure().code, c.code);
    }

    // TCP: a port that is bound but not listening answers with a reset.
    const Loopback closed = BindLoopback(-1);
    posix::Result<posix::UniqueFd> refused =
        ConnectTo(closed.Address(), sizeof closed.address, posix::Deadline::In(kGenerous));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.Failure().code, ECONNREFUSED);

    const posix::Result<sockaddr_un> tooLong = posix::UnixAddress(std::string(200, 'x'));
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.Failure().code, ENAMETOOLONG);
}

// A TCP listener whose accept queue is full drops further SYNs, so their
// connects stay in progress: the deadline ends them, and so does a cancel.
TEST(SocketTest, AConnectThatCannotFinishEndsAtTheDeadlineOrTheCancel)
{
    const Loopback full = BindLoopback(0);
    std::vector<posix::UniqueFd> queued;
    posix::Result<posix::UniqueFd> connected = posix::Error(0);
    for (int i = 0; i < 8; ++i) {
        connected = ConnectTo(full.Address(), sizeof full.address, posix::Deadline::In(200ms));
        if (!connected)
            break;
        queued.push_back(connected.TakeValue());
    }
    ASSERT_FALSE(connected) << "the full queue took every client";
    EXPECT_EQ(connected.Failure().code, ETIMEDOUT);

    // What the POP3 client sets on the socket it got.
    ASSERT_FALSE(queued.empty());
    ASSERT_TRUE(posix::SetNoDelay(queued.front().Get()));
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    ASSERT_EQ(::getsockopt(queued.front().Get(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_NE(noDelay, 0);

    posix::Trigger cancel;
    cancel.Fire();
    const posix::Watch watches[] = {cancel.AsWatch()};
    posix::Result<posix::UniqueFd> cancelled =
        ConnectTo(full.Address(), sizeof full.address, posix::Deadline::In(kGenerous), watches);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.Failure().code, ECANCELED);
}

// The socket file has the mode asked for whatever the umask, which stays
// as it was; a path in use is refused.
TEST(SocketTest, ListenGivesTheFileItsModeAndLeavesTheUmask)
{
    const fs::path dir = testsupport::FreshDir("socket-listen");
    for (const mode_t mask : {0000, 0277, 0022}) {
        SCOPED_TRACE(mask);
        const mode_t before = ::umask(mask);
        const std::string path = dir / ("s" + std::to_string(mask));
        posix::Result<posix::UniqueFd> listening = posix::Listen(path, 4, 0600);
        EXPECT_EQ(::umask(before), mask);
        ASSERT_TRUE(listening) << listening.Failure().Message();
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(posix::SocketName(listening.Value().Get()).ValueOr({}), path);
        EXPECT_TRUE(ConnectPath(path, posix::Deadline::In(kGenerous)));

        posix::Result<posix::UniqueFd> again = posix::Listen(path, 4, 0600);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.Failure().code, EADDRINUSE);
    }
}

// Accept never blocks: EAGAIN with nobody waiting. What it gives does not
// block either: Receive says EAGAIN for nothing yet, 0 for the peer's close.
TEST(SocketTest, AcceptAndReceiveNeverWait)
{
    const fs::path dir = testsupport::FreshDir("socket-accept");
    const std::string path = dir / "s";
    const posix::UniqueFd listening = posix::Listen(path, 4, 0600).TakeValue();
    posix::Result<posix::UniqueFd> none = posix::Accept(listening.Get());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.Failure().code, EAGAIN);

    posix::UniqueFd client = ConnectPath(path, posix::Deadline::In(kGenerous)).TakeValue();
    posix::Result<posix::UniqueFd> taken = posix::Accept(listening.Get());
    ASSERT_TRUE(taken) << taken.Failure().Message();
    const int server = taken.Value().Get();
    EXPECT_NE(::fcntl(server, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(server, F_GETFD) & FD_CLOEXEC, 0);

    char buffer[16];
    posix::Result<size_t> nothing = posix::Receive(server, buffer);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.Failure().code, EAGAIN);
    ASSERT_EQ(::write(client.Get(), "hello", 5), 5);
    ASSERT_EQ(posix::WaitFor(server, POLLIN, posix::Deadline::In(kGenerous)), posix::WaitResult::Ready);
    EXPECT_EQ(posix::Receive(server, buffer).ValueOr(0), 5u);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    client.Reset();
    ASSERT_EQ(posix::WaitFor(server, POLLIN, posix::Deadline::In(kGenerous)), posix::WaitResult::Ready);
    posix::Result<size_t> closed = posix::Receive(server, buffer);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed.Value(), 0u);
}

// What the sign-in's redirect listener does: a TCP listener on a port of
// the kernel's choice, both ends' addresses, bytes both ways without
// waiting, and a write to a closed peer that fails instead of raising
// SIGPIPE (which would end this test).
TEST(SocketTest, ATcpListenerServesOnAPortTheKernelPicks)
{
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto* anyAddress = reinterpret_cast<const sockaddr*>(&any);
    posix::Result<posix::UniqueFd> listening = posix::ListenTcp(anyAddress, sizeof any, 4);
    ASSERT_TRUE(listening) << listening.Failure().Message();
    const sockaddr_in bound = posix::LocalAddressV4(listening.Value().Get()).TakeValue();
    ASSERT_NE(bound.sin_port, 0);
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    posix::Result<posix::UniqueFd> again =
        posix::ListenTcp(reinterpret_cast<const sockaddr*>(&bound), sizeof bound, 4);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.Failure().code, EADDRINUSE);

    posix::UniqueFd client =
        ConnectTo(reinterpret_cast<const sockaddr*>(&bound), sizeof bound, posix::Deadline::In(kGenerous))
            .TakeValue();
    ASSERT_EQ(posix::WaitFor(listening.Value().Get(), POLLIN, posix::Deadline::In(kGenerous)),
              posix::WaitResult::Ready);
    const posix::UniqueFd server = posix::Accept(listening.Value().Get()).TakeValue();
    const sockaddr_in clientEnd = posix::LocalAddressV4(client.Get()).TakeValue();
    const sockaddr_in seen = posix::PeerAddressV4(server.Get()).TakeValue();
    EXPECT_EQ(seen.sin_port, clientEnd.sin_port);
    EXPECT_EQ(posix::PeerAddressV4(client.Get()).TakeValue().sin_port, bound.sin_port);
    ASSERT_TRUE(posix::SetQuickAck(server.Get()));

    EXPECT_EQ(posix::Send(server.Get(), "hello").ValueOr(0), 5u);
    ASSERT_EQ(posix::WaitFor(client.Get(), POLLIN, posix::Deadline::In(kGenerous)), posix::WaitResult::Ready);
    char buffer[16];
    EXPECT_EQ(posix::Receive(client.Get(), buffer).ValueOr(0), 5u);
    EXPECT_EQ(std::string(buffer, 5), "hello");

    // Filled up, a send says so at once rather than waiting for room.
    const std::string block(1 << 20, 'x');
    posix::Result<size_t> sent = posix::Send(server.Get(), block);
    for (int i = 0; sent && i < 1024; ++i)
        sent = posix::Send(server.Get(), block);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.Failure().code, EAGAIN);

    client.Reset();  // unread data: the kernel answers with a reset
    ASSERT_EQ(posix::WaitFor(server.Get(), POLLIN, posix::Deadline::In(kGenerous)), posix::WaitResult::Ready);
    for (int i = 0; sent.Ok() || sent.Failure().code == EAGAIN; ++i) {
        ASSERT_LT(i, 1024) << "the closed peer took every write";
        sent = posix::Send(server.Get(), "more");
    }
    EXPECT_TRUE(sent.Failure().code == EPIPE || sent.Failure().code == ECONNRESET)
        << sent.Failure().Message();
}

// The addresses and credentials of a socket of the wrong kind, and a
// datagram to an address of the caller's choice.
TEST(SocketTest, PeersAreToldApartByFamilyAndCredentials)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const posix::UniqueFd one(pair[0]), other(pair[1]);
    posix::Result<ucred> credentials = posix::PeerCredentials(one.Get());
    ASSERT_TRUE(credentials) << credentials.Failure().Message();
    EXPECT_EQ(credentials.Value().uid, ::geteuid());
    EXPECT_EQ(credentials.Value().pid, ::getpid());
    for (const auto& address : {posix::LocalAddressV4, posix::PeerAddressV4}) {
        posix::Result<sockaddr_in> wrong = address(one.Get());
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.Failure().code, EAFNOSUPPORT);
    }
    posix::Result<> quick = posix::SetQuickAck(one.Get());
    ASSERT_FALSE(quick);
    EXPECT_EQ(posix::PeerCredentials(-1).Failure().code, EBADF);

    posix::UniqueFd receiver = posix::DatagramSocket(AF_INET).TakeValue();
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(receiver.Get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    at = posix::LocalAddressV4(receiver.Get()).TakeValue();
    EXPECT_NE(::fcntl(receiver.Get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(receiver.Get(), F_GETFD) & FD_CLOEXEC, 0);
    char buffer[16];
    EXPECT_EQ(posix::Receive(receiver.Get(), buffer).Failure().code, EAGAIN);
    const posix::UniqueFd sender = posix::DatagramSocket(AF_INET).TakeValue();
    EXPECT_EQ(
        posix::SendTo(sender.Get(), "ping", reinterpret_cast<const sockaddr*>(&at), sizeof at).ValueOr(0),
        4u);
    ASSERT_EQ(posix::WaitFor(receiver.Get(), POLLIN, posix::Deadline::In(kGenerous)),
              posix::WaitResult::Ready);
    EXPECT_EQ(posix::Receive(receiver.Get(), buffer).ValueOr(0), 4u);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    EXPECT_EQ(posix::DatagramSocket(AF_INET, IPPROTO_TCP).Failure().code, EPROTONOSUPPORT);
}

}  // namespace
