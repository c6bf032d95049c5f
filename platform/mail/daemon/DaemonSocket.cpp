#include "DaemonSocket.h"

#include "Log.h"

#include <mail/DaemonProtocol.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace maild {

namespace {

// Clients queue here while a check runs; each waits its turn.
constexpr int kListenBacklog = 64;

}  // namespace

DaemonSocket::~DaemonSocket()
{
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(socketPath_.c_str());
    }
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

DaemonSocket::OpenResult DaemonSocket::Open(std::string* error)
{
    std::string dir = mail::DaemonSocketDir();
    if (mail::PreparePrivateDir(dir) != B_OK) {
        *error = "the socket directory is missing, foreign or open to others";
        return OpenResult::Failed;
    }
    lockFd_ = ::open(mail::DaemonLockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) {
        *error = std::string("cannot open the lock file: ") + std::strerror(errno);
        return OpenResult::Failed;
    }
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? OpenResult::AlreadyRunning : OpenResult::Failed;
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lockFd_, 0) != 0 || ::pwrite(lockFd_, pid.data(), pid.size(), 0) < 0)
        daemon_log::Error("cannot write the PID into the lock file");

    socketPath_ = mail::DaemonSocketPath();
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (socketPath_.size() >= sizeof address.sun_path) {
        *error = "the socket path is too long";
        return OpenResult::Failed;
    }
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    // Holding the lock, any socket file there is a dead daemon's.
    ::unlink(socketPath_.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(socketPath_.c_str(), 0600) != 0 || ::listen(fd, kListenBacklog) != 0) {
        *error = std::string("cannot listen: ") + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return OpenResult::Failed;
    }
    listenFd_ = fd;
    return OpenResult::Listening;
}

int DaemonSocket::Accept(std::chrono::milliseconds timeout)
{
    struct pollfd p = {listenFd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return -1;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return -1;
    if (!mail::PeerIsSameUser(fd)) {
        daemon_log::Error("refused a client of another user");
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace maild
