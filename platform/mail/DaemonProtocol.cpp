#include <mail/DaemonProtocol.h>

#include <storage/Entry.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace mail {

namespace {

// A full listen queue empties as the daemon takes its next client.
constexpr std::chrono::seconds kConnectTimeout{5};
constexpr useconds_t kConnectRetryMicroseconds = 10000;

int RemainingMs(Deadline deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
}

// Waits until `fd` is ready for `events`; false past the deadline.
bool WaitFor(int fd, short events, Deadline deadline)
{
    for (;;) {
        struct pollfd p = {fd, events, 0};
        int rc = ::poll(&p, 1, RemainingMs(deadline));
        if (rc > 0)
            return true;
        if (rc == 0 || errno != EINTR)
            return false;
    }
}

status_t WriteAll(int fd, const uint8* data, size_t size, Deadline deadline)
{
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(fd, POLLOUT, deadline))
                return B_TIMED_OUT;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return B_IO_ERROR;
        }
    }
    return B_OK;
}

// Reads exactly `size` bytes; *got tells how many arrived before a failure.
status_t ReadAll(int fd, uint8* data, size_t size, Deadline deadline, size_t* got)
{
    *got = 0;
    while (*got < size) {
        ssize_t n = ::recv(fd, data + *got, size - *got, MSG_DONTWAIT);
        if (n > 0) {
            *got += static_cast<size_t>(n);
        } else if (n == 0) {
            return B_IO_ERROR;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!WaitFor(fd, POLLIN, deadline))
                return B_TIMED_OUT;
        } else if (errno != EINTR) {
            return B_IO_ERROR;
        }
    }
    return B_OK;
}

}  // namespace

std::string DaemonSocketDir()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/')
        return std::string(runtime) + "/corvane";
    return "/tmp/corvane-" + std::to_string(::geteuid());
}

std::string DaemonSocketPath()
{
    return DaemonSocketDir() + "/mail_daemon.sock";
}

std::string DaemonLockPath()
{
    return DaemonSocketDir() + "/mail_daemon.lock";
}

status_t PreparePrivateDir(const std::string& dir)
{
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return storage::StatusFromErrno(errno);
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0)
        return storage::StatusFromErrno(errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return B_NOT_ALLOWED;
    return B_OK;
}

bool PeerIsSameUser(int fd)
{
    struct ucred cred;
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred)
        return false;
    return cred.uid == ::geteuid();
}

status_t SendFrame(int fd, const BMessage& message, Deadline deadline)
{
    std::vector<uint8> flat = message.Flatten();
    if (flat.size() > kMaxFrameBytes)
        return B_BAD_VALUE;
    uint32 length = static_cast<uint32>(flat.size());
    uint8 header[4] = {static_cast<uint8>(length), static_cast<uint8>(length >> 8),
                       static_cast<uint8>(length >> 16), static_cast<uint8>(length >> 24)};
    flat.insert(flat.begin(), header, header + 4);
    return WriteAll(fd, flat.data(), flat.size(), deadline);
}

status_t ReceiveFrame(int fd, BMessage* message, Deadline deadline)
{
    message->MakeEmpty();
    uint8 header[4];
    size_t got = 0;
    status_t status = ReadAll(fd, header, sizeof header, deadline, &got);
    if (status != B_OK)
        return status == B_IO_ERROR && got == 0 ? B_ENTRY_NOT_FOUND : status;
    uint32 length = header[0] | header[1] << 8 | header[2] << 16 | static_cast<uint32>(header[3]) << 24;
    if (length == 0 || length > kMaxFrameBytes)
        return B_BAD_DATA;
    std::vector<uint8> body(length);
    status = ReadAll(fd, body.data(), body.size(), deadline, &got);
    if (status != B_OK)
        return status;
    return message->Unflatten(body.data(), body.size()) == B_OK ? B_OK : B_BAD_DATA;
}

int ConnectToDaemon()
{
    // A directory that another user owns or can enter is not our daemon's.
    struct stat st;
    if (::lstat(DaemonSocketDir().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return -1;
    std::string path = DaemonSocketPath();
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking: a daemon whose queue is full must not hold the caller
    // past the deadline. Frames are sent and received with polls anyway.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    Deadline deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    int rc;
    while ((rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address)) != 0 &&
           (errno == EAGAIN || errno == EINTR) && std::chrono::steady_clock::now() < deadline)
        ::usleep(kConnectRetryMicroseconds);
    if (rc != 0 || !PeerIsSameUser(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool DaemonAnswers()
{
    int fd = ConnectToDaemon();
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

}  // namespace mail
