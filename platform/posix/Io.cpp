#include <posix/Io.h>
#include <posix/Retry.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace posix {

namespace {

// A handful of watches at most; on the stack, no allocation per wait.
constexpr size_t kMaxWatches = 7;

}  // namespace

WaitResult WaitFor(int fd, short events, Deadline deadline, std::span<const Watch> cancel, short* revents)
{
    if (cancel.size() > kMaxWatches)
        return WaitResult::Failed;
    pollfd fds[kMaxWatches + 1];
    size_t n = 0;
    fds[n++] = pollfd{fd, events, 0};
    for (const Watch& w : cancel)
        fds[n++] = pollfd{w.fd, w.events, 0};
    for (;;) {
        int ready = ::poll(fds, n, deadline.PollMilliseconds());
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return WaitResult::Failed;
        if (ready == 0)
            return WaitResult::TimedOut;
        for (size_t i = 1; i < n; ++i) {
            if (fds[i].revents != 0)
                return WaitResult::Cancelled;
        }
        if (revents != nullptr)
            *revents = fds[0].revents;
        return WaitResult::Ready;
    }
}

bool AnyReady(std::span<const Watch> cancel)
{
    for (const Watch& w : cancel) {
        pollfd p{w.fd, w.events, 0};
        if (::poll(&p, 1, 0) > 0 && p.revents != 0)
            return true;
    }
    return false;
}

Result<size_t> Poll(std::span<pollfd> fds, Deadline deadline)
{
    for (;;) {
        const int ready = ::poll(fds.data(), fds.size(), deadline.PollMilliseconds());
        if (ready >= 0)
            return static_cast<size_t>(ready);
        if (errno != EINTR)
            return LastError();
    }
}

Result<> WriteAll(int fd, std::string_view data, Deadline deadline)
{
    bool socket = true;  // until the descriptor says otherwise
    return detail::WriteWhole(data, [&](std::string_view rest) -> ssize_t {
        for (;;) {
            const ssize_t n = socket ? ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                                     : ::write(fd, rest.data(), rest.size());
            if (n < 0 && errno == ENOTSOCK && socket) {
                socket = false;
                continue;
            }
            if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                return n;
            const WaitResult room = WaitFor(fd, POLLOUT, deadline);
            if (room == WaitResult::TimedOut)
                errno = ETIMEDOUT;
            if (room != WaitResult::Ready)
                return -1;  // with WaitFor's errno where it failed
        }
    });
}

Result<> WriteAllToFile(int fd, std::string_view data)
{
    return detail::WriteWhole(data,
                              [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); });
}

Trigger::Trigger() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (fd_ < 0)
        std::abort();  // out of descriptors at start: nothing sane to do
}

Trigger::~Trigger()
{
    ::close(fd_);
}

void Trigger::Fire()
{
    uint64_t one = 1;
    // Never read back, so the counter stays non-zero and the fd readable.
    ssize_t ignored = ::write(fd_, &one, sizeof one);
    (void)ignored;  // only fails when the counter is full: fired already
}

bool Trigger::Fired() const
{
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

Result<NewFile> OpenNewFile(int dirFd, const char* name)
{
    NewFile file;
    file.fd.Reset(::openat(dirFd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600));
    if (file.fd.Valid())
        return file;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return LastError();
    file.fd.Reset(::openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.fd.Valid())
        return LastError();
    file.named = true;
    return file;
}

Result<> NameNewFile(int fd, int dirFd, const char* name)
{
    // /proc's link to the descriptor works for everyone; AT_EMPTY_PATH,
    // for where /proc is not mounted, needs a capability most users lack.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), dirFd, name, AT_SYMLINK_FOLLOW) == 0)
        return {};
    if (errno != ENOENT)
        return LastError();
    if (::linkat(fd, "", dirFd, name, AT_EMPTY_PATH) == 0)
        return {};
    return LastError();
}

}  // namespace posix
