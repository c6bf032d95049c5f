#include "CommandRun.h"

#include <posix/UniqueFd.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

extern char** environ;

namespace mail::deliver::detail {

namespace {

constexpr size_t kInputChunkBytes = 64 * 1024;
// Without a pidfd (an old kernel) the child's exit is looked for this often.
constexpr int kExitPollMilliseconds = 10;

struct Pipe {
    posix::UniqueFd read;
    posix::UniqueFd write;
};

posix::Result<Pipe> MakePipe()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return posix::LastError("cannot make a pipe for the command");
    return Pipe{posix::UniqueFd(fds[0]), posix::UniqueFd(fds[1])};
}

void SetNonBlocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// posix_spawn (vfork and exec): safe in a threaded process, and the child
// keeps only 0, 1 and 2.
posix::Result<pid_t> Spawn(const std::string& line, int input, int error)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, input, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, error, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string sh = "/bin/sh";
    std::string dashC = "-c";
    std::string command = line;
    char* argv[] = {sh.data(), dashC.data(), command.data(), nullptr};
    pid_t pid = -1;
    const int code = posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (code != 0)
        return posix::Error(code, std::string("cannot start /bin/sh: ") + std::strerror(code));
    return pid;
}

// Feeds the child, keeps its first error line, and waits for its exit.
class Run {
public:
    Run(pid_t pid, int inputFd, Pipe in, posix::UniqueFd err)
        : pid_(pid),
          inputFd_(inputFd),
          in_(std::move(in)),
          err_(std::move(err)),
          pidFd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)))
    {
        SetNonBlocking(in_.write.Get());
        SetNonBlocking(err_.Get());
    }
    posix::Result<CommandOutcome> Until(posix::Deadline deadline);

private:
    [[nodiscard]] bool Feed();
    void ReadErrors();
    bool Reaped(int options);
    void KillAndReap();
    CommandOutcome Outcome();

    pid_t pid_;
    int inputFd_;
    // We keep the read end too: a child that stops reading then blocks our
    // writes rather than killing them, and what it left unread stays
    // countable after its exit.
    Pipe in_;
    posix::UniqueFd err_;
    posix::UniqueFd pidFd_;
    std::vector<char> chunk_ = std::vector<char>(kInputChunkBytes);
    size_t chunkStart_ = 0, chunkEnd_ = 0;
    off_t offset_ = 0;
    bool inputEnded_ = false;
    int status_ = 0;
    std::string errorLine_;
    bool errorLineDone_ = false;
};

// Writes what it can without blocking; false once the input file fails.
bool Run::Feed()
{
    while (in_.write.Valid()) {
        if (chunkStart_ == chunkEnd_) {
            const ssize_t got = pread(inputFd_, chunk_.data(), chunk_.size(), offset_);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return false;
            if (got == 0) {
                inputEnded_ = true;
                in_.write.Reset();  // the child's end of input
                return true;
            }
            offset_ += got;
            chunkStart_ = 0;
            chunkEnd_ = static_cast<size_t>(got);
        }
        const ssize_t put = write(in_.write.Get(), chunk_.data() + chunkStart_, chunkEnd_ - chunkStart_);
        if (put < 0)
            return errno == EAGAIN || errno == EINTR;
        chunkStart_ += static_cast<size_t>(put);
    }
    return true;
}

void Run::ReadErrors()
{
    char buffer[4096];
    while (err_.Valid()) {
        const ssize_t got = read(err_.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN)
            return;
        if (got <= 0) {
            err_.Reset();
            return;
        }
        for (ssize_t i = 0; i < got && !errorLineDone_; ++i) {
            const unsigned char c = static_cast<unsigned char>(buffer[i]);
            if (c == '\n' || errorLine_.size() >= kMaxErrorLineBytes)
                errorLineDone_ = true;
            else if (c != '\r')
                errorLine_ += (c < ' ' || c == 0x7f) ? '?' : static_cast<char>(c);
        }
    }
}

bool Run::Reaped(int options)
{
    for (;;) {
        const pid_t got = waitpid(pid_, &status_, options);
        if (got == pid_)
            return true;
        if (got < 0 && errno == EINTR)
            continue;
        return false;
    }
}

void Run::KillAndReap()
{
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);  // in case it left its group
    (void)Reaped(0);
}

CommandOutcome Run::Outcome()
{
    CommandOutcome outcome;
    outcome.end = WIFSIGNALED(status_) ? CommandOutcome::End::Signaled : CommandOutcome::End::Exited;
    outcome.code = WIFSIGNALED(status_) ? WTERMSIG(status_) : WEXITSTATUS(status_);
    int unread = 0;
    outcome.inputAllRead = inputEnded_ && ioctl(in_.read.Get(), FIONREAD, &unread) == 0 && unread == 0;
    outcome.errorLine = errorLine_;
    return outcome;
}

posix::Result<CommandOutcome> Run::Until(posix::Deadline deadline)
{
    while (!deadline.Passed()) {
        if (!Feed()) {
            KillAndReap();
            return posix::Error(EIO, "cannot read the message for the command");
        }
        pollfd fds[3] = {{in_.write.Valid() ? in_.write.Get() : -1, POLLOUT, 0},
                         {err_.Get(), POLLIN, 0},
                         {pidFd_.Get(), POLLIN, 0}};
        int wait = deadline.PollMilliseconds();
        if (!pidFd_.Valid())
            wait = wait < 0 ? kExitPollMilliseconds : std::min(wait, kExitPollMilliseconds);
        if (poll(fds, 3, wait) < 0 && errno != EINTR)
            break;
        ReadErrors();
        if ((!pidFd_.Valid() || fds[2].revents != 0) && Reaped(WNOHANG)) {
            ReadErrors();
            return Outcome();
        }
    }
    KillAndReap();
    CommandOutcome outcome;
    outcome.end = CommandOutcome::End::TimedOut;
    outcome.errorLine = errorLine_;
    return outcome;
}

}  // namespace

posix::Result<CommandOutcome> RunCommand(const std::string& line, int inputFd, posix::Deadline deadline)
{
    posix::Result<Pipe> in = MakePipe();
    if (!in)
        return in.TakeFailure();
    posix::Result<Pipe> err = MakePipe();
    if (!err)
        return err.TakeFailure();
    posix::Result<pid_t> pid = Spawn(line, in.Value().read.Get(), err.Value().write.Get());
    if (!pid)
        return pid.TakeFailure();
    err.Value().write.Reset();
    Run run(pid.Value(), inputFd, in.TakeValue(), std::move(err.Value().read));
    return run.Until(deadline);
}

}  // namespace mail::deliver::detail
