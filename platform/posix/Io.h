#pragma once
// Waiting on descriptors with a deadline and a way out, and writing whole
// buffers: the loops that every layer needs, written once.

#include <posix/Deadline.h>
#include <posix/Result.h>
#include <posix/UniqueFd.h>

#include <poll.h>
#include <span>
#include <string_view>

namespace posix {

// A descriptor whose readiness ends a wait early: the read end of an
// eventfd that someone signals (POLLIN), or a peer's socket that hangs up
// (POLLRDHUP).
struct Watch {
    int fd = -1;
    short events = 0;
};

enum class WaitResult { Ready, TimedOut, Cancelled, Failed };

// Waits until `fd` is ready for `events`, the deadline passes, or one of
// `cancel` is ready (Cancelled wins over Ready when both are). EINTR is
// retried. *revents, when given, receives fd's events on Ready.
[[nodiscard]] WaitResult WaitFor(int fd, short events, Deadline deadline, std::span<const Watch> cancel = {},
                                 short* revents = nullptr);

// True when one of `cancel` is ready now.
[[nodiscard]] bool AnyReady(std::span<const Watch> cancel);

// poll() of several descriptors, each with its own events (one of -1 is
// left out), until one is ready or the deadline passes; EINTR is retried
// with the time left. The number ready, 0 at the deadline.
Result<size_t> Poll(std::span<pollfd> fds, Deadline deadline);

// Writes all of `data` to `fd`. A socket is written without SIGPIPE and
// never blocks past `deadline`: where there is no room, it waits for some
// until then (ETIMEDOUT); a file or pipe is written as its descriptor
// blocks. The error holds the errno value.
Result<> WriteAll(int fd, std::string_view data, Deadline deadline = Deadline::Never());
// The same for a descriptor known to be a regular file: one system call per
// piece, with no probe for a socket.
Result<> WriteAllToFile(int fd, std::string_view data);

// A file of OpenNewFile(): `named` once it has its name in its directory.
struct NewFile {
    UniqueFd fd;
    bool named = false;
};

// Makes a file of mode 0600 in the directory `dirFd` that has no name yet
// (O_TMPFILE): making it never holds the directory's lock, which many files
// made at once would queue on, and a crash before NameNewFile() leaves
// nothing behind. Where the file system has no such files, makes `name`
// (never through a link) instead, named from the start.
Result<NewFile> OpenNewFile(int dirFd, const char* name);
// Gives a file of OpenNewFile() that has no name yet `name` in `dirFd`;
// an existing name is never replaced (EEXIST).
Result<> NameNewFile(int fd, int dirFd, const char* name);

// A one-way signal between threads, or from a signal handler's thread to
// every waiter: once triggered it stays triggered, and its descriptor stays
// readable, so it can be one of the `cancel` watches above.
class Trigger {
public:
    Trigger();  // aborts the process if no eventfd can be made
    ~Trigger();
    Trigger(const Trigger&) = delete;
    Trigger& operator=(const Trigger&) = delete;

    void Fire();  // any thread; async-signal-safe
    bool Fired() const;
    Watch AsWatch() const { return Watch{fd_, 0x001 /* POLLIN */}; }

private:
    int fd_ = -1;
};

}  // namespace posix
