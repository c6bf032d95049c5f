#include "DaemonSocket.h"

#include "Log.h"

#include <mail/DaemonProtocol.h>

#include <posix/Files.h>
#include <posix/Socket.h>

#include <cerrno>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

namespace mail::daemon {

namespace {

// Clients queue here while every check slot is busy.
constexpr int kListenBacklog = 64;
// The directory is 0700 already; the socket's own mode is a second fence.
constexpr mode_t kSocketMode = 0600;

}  // namespace

DaemonSocket::~DaemonSocket()
{
    if (listen_.Valid() && !activated_)
        (void)posix::UnlinkAt(AT_FDCWD, socketPath_);
}

namespace {

DaemonSocket::OpenFailure Failure(std::string why)
{
    return DaemonSocket::OpenFailure{false, std::move(why)};
}

// The name of a passed socket, which need not be our standard path.
std::string BoundName(int fd)
{
    posix::Result<std::string> name = posix::SocketName(fd);
    return name && !name.Value().empty() ? name.TakeValue() : "an unnamed socket";
}

}  // namespace

posix::Result<void, DaemonSocket::OpenFailure> DaemonSocket::Open()
{
    if (posix::Result<> prepared = mail::PrepareSocketDir(); !prepared)
        return Failure(prepared.Failure().Message());
    posix::Result<posix::UniqueFd> lock =
        posix::OpenAt(AT_FDCWD, mail::DaemonLockPath(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (!lock)
        return Failure(posix::Explained(lock.Failure(), mail::DaemonLockPath()).what);
    lock_ = lock.TakeValue();
    if (posix::Result<> locked = posix::TryLock(lock_.Get(), posix::Lock::Whole); !locked)
        return OpenFailure{locked.Failure().code == EWOULDBLOCK,
                           posix::Explained(locked.Failure(), "lock").what};
    std::string pid = std::to_string(::getpid()) + "\n";
    if (!posix::Truncate(lock_.Get(), 0) || !posix::WriteAt(lock_.Get(), pid, 0))
        log::Error("cannot write the PID into the lock file");
    socketPath_ = mail::DaemonSocketPath();

    // sd_listen_fds checks LISTEN_PID, so a variable meant for another
    // process is ignored; unsetting it keeps our children from seeing it.
    int passed = sd_listen_fds(1);
    if (passed > 1)
        return Failure("systemd passed more than one socket");
    if (passed == 1) {
        if (sd_is_socket_unix(SD_LISTEN_FDS_START, SOCK_STREAM, 1, nullptr, 0) <= 0)
            return Failure("the socket systemd passed is not a listening Unix stream socket");
        listen_.Reset(SD_LISTEN_FDS_START);
        // Ours alone from now on, and never blocking: a client may vanish
        // between the poll and the accept.
        (void)posix::SetCloseOnExec(listen_.Get());
        (void)posix::SetBlocking(listen_.Get(), false);
        activated_ = true;
        socketPath_ = BoundName(listen_.Get());
        return {};
    }
    if (posix::Result<> bound = Bind(); !bound)
        return Failure(bound.Failure().Message());
    return {};
}

posix::Result<> DaemonSocket::Bind()
{
    if (!posix::UnixAddress(socketPath_))
        return posix::Error(ENAMETOOLONG, socketPath_ + ": too long for a socket's name");
    // Holding the lock, any socket file there is a dead daemon's.
    (void)posix::UnlinkAt(AT_FDCWD, socketPath_);
    posix::Result<posix::UniqueFd> fd = posix::Listen(socketPath_, kListenBacklog, kSocketMode);
    if (!fd)
        return posix::Explained(fd.Failure(), socketPath_ + ": cannot listen");
    listen_ = fd.TakeValue();
    return {};
}

posix::UniqueFd DaemonSocket::Accept()
{
    posix::Result<posix::UniqueFd> fd = posix::Accept(listen_.Get());
    if (!fd)
        return posix::UniqueFd();
    if (!mail::PeerIsSameUser(fd.Value().Get())) {
        log::Error("refused a client of another user");
        return posix::UniqueFd();
    }
    return fd.TakeValue();
}

}  // namespace mail::daemon
