/*
 * Runs one shell command from a single thread: RunCommand() makes the two pipes and starts the
 * shell, and Run then owns the parent's ends and the child. Until() loops over feeding input
 * without blocking, polling, draining error output and testing for exit. It leaves by a reaped
 * child, by an input failure or by the deadline, and on the last two it kills first. The state the
 * steps share is the unsent part of the chunk, the file offset and the error line so far.
 */
#include "CommandRun.h"

#include <posix/Files.h>
#include <posix/Io.h>
#include <posix/Process.h>
#include <posix/Socket.h>
#include <posix/UniqueFd.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace mail::deliver::detail {

namespace {

constexpr size_t kInputChunkBytes = 64 * 1024;
// Without a pidfd (an old kernel) the child's exit is looked for this often.
constexpr std::chrono::milliseconds kExitPollInterval{10};

// Feeds the child, keeps its first error line, and waits for its exit.
class Run {
public:
    Run(pid_t pid, int inputFd, posix::Pipe in, posix::UniqueFd err)
        : pid_(pid), inputFd_(inputFd), in_(std::move(in)), err_(std::move(err))
    {
        // When no watch can be had, pidFd_ stays invalid and Until() falls back to short timed
        // waits.
        if (posix::Result<posix::UniqueFd> watch = posix::ExitWatch(pid))
            pidFd_ = watch.TakeValue();
        // Cannot fail on a pipe of ours that is open.
        (void)posix::SetBlocking(in_.write.Get(), false);
        (void)posix::SetBlocking(err_.Get(), false);
    }
    posix::Result<CommandOutcome> Until(posix::Deadline deadline);

private:
    [[nodiscard]] bool Feed();
    void ReadErrors();
    bool Reaped();
    void KillAndReap();
    CommandOutcome Outcome();

    pid_t pid_;
    int inputFd_;
    // We keep the read end too: a child that stops reading then blocks our
    // writes rather than killing them, and what it left unread stays
    // countable after its exit.
    posix::Pipe in_;
    posix::UniqueFd err_;
    posix::UniqueFd pidFd_;
    std::vector<char> chunk_ = std::vector<char>(kInputChunkBytes);
    // The bytes of chunk_ from chunkStart_ up to chunkEnd_ are read but not yet written; equal
    // values mean a new read is due.
    size_t chunkStart_ = 0, chunkEnd_ = 0;
    off_t offset_ = 0;
    bool inputEnded_ = false;
    posix::ChildEnd end_;
    std::string errorLine_;
    bool errorLineDone_ = false;
};

// Writes what it can without blocking; false once the input file fails.
bool Run::Feed()
{
    while (in_.write.Valid()) {
        // A file of 100000 bytes is read as 65536, then 34464, then 0, and the 0 closes the pipe.
        // An empty file closes it at once.
        if (chunkStart_ == chunkEnd_) {
            posix::Result<size_t> got = posix::ReadSomeAt(inputFd_, chunk_, offset_);
            if (!got)
                return false;
            if (got.Value() == 0) {
                inputEnded_ = true;
                in_.write.Reset();  // the child's end of input
                return true;
            }
            offset_ += static_cast<off_t>(got.Value());
            chunkStart_ = 0;
            chunkEnd_ = got.Value();
        }
        const std::string_view left(chunk_.data() + chunkStart_, chunkEnd_ - chunkStart_);
        posix::Result<size_t> put = posix::WriteSome(in_.write.Get(), left);
        // A full pipe is no failure: the unsent rest stays in chunk_ for the next call. Other
        // write errors end the run as a failed read does.
        if (!put)
            return put.Failure().code == EAGAIN;
        chunkStart_ += put.Value();
    }
    return true;
}

// Keeps reading after the first line is complete, since a child writing to a full error pipe would
// block and never exit.
void Run::ReadErrors()
{
    char buffer[4096];
    while (err_.Valid()) {
        posix::Result<size_t> got = posix::ReadSome(err_.Get(), buffer);
        if (!got && got.Failure().code == EAGAIN)
            return;
        // A pipe at its end would wake every later poll at once, so it is dropped here.
        if (!got || got.Value() == 0) {
            err_.Reset();
            return;
        }
        for (size_t i = 0; i < got.Value() && !errorLineDone_; ++i) {
            const unsigned char c = static_cast<unsigned char>(buffer[i]);
            // The byte after the 200th ends the line as a newline does. "no\tuser\r\n" is kept as
            // "no?user".
            if (c == '\n' || errorLine_.size() >= kMaxErrorLineBytes)
                errorLineDone_ = true;
            else if (c != '\r')
                errorLine_ += (c < ' ' || c == 0x7f) ? '?' : static_cast<char>(c);
        }
    }
}

// True once the child has ended and is reaped.
bool Run::Reaped()
{
    // A failed wait counts as still running. After true the pid may be reused, so Until() returns
    // without killing or waiting again.
    posix::Result<std::optional<posix::ChildEnd>> ended = posix::TryWait(pid_);
    if (!ended || !ended.Value())
        return false;
    end_ = *ended.Value();
    return true;
}

// The kill comes first, or the wait could last as long as the command does.
void Run::KillAndReap()
{
    (void)posix::KillGroup(pid_);
    (void)posix::Wait(pid_);
}

CommandOutcome Run::Outcome()
{
    CommandOutcome outcome;
    outcome.end = end_.signaled ? CommandOutcome::End::Signaled : CommandOutcome::End::Exited;
    outcome.code = end_.code;
    // Reaching the end of the file is not enough, as the last bytes may still sit in the pipe. If
    // they cannot be counted, 1 stands in and the answer is false.
    outcome.inputAllRead = inputEnded_ && posix::UnreadBytes(in_.read.Get()).ValueOr(1) == 0;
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
        // poll() skips a negative descriptor, so a closed input no longer wakes the loop.
        pollfd fds[3] = {{in_.write.Valid() ? in_.write.Get() : -1, POLLOUT, 0},
                         {err_.Get(), POLLIN, 0},
                         {pidFd_.Get(), POLLIN, 0}};
        const posix::Deadline wait =
            pidFd_.Valid() ? deadline
                           : posix::Deadline::Earlier(deadline, posix::Deadline::In(kExitPollInterval));
        if (!posix::Poll(fds, wait))
            break;
        ReadErrors();
        if ((!pidFd_.Valid() || fds[2].revents != 0) && Reaped()) {
            // Picks up what the child wrote between the read above and its exit. The end of the
            // error pipe is not awaited, because a background process may hold it open.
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
    posix::Result<posix::Pipe> in = posix::MakePipe();
    // A failure of the first pipe is carried into err, so one check covers both.
    posix::Result<posix::Pipe> err = in ? posix::MakePipe() : in.Failure();
    if (!err)
        return posix::Explained(err.Failure(), "cannot make a pipe for the command");
    posix::Result<pid_t> pid = posix::SpawnShell(line, in.Value().read.Get(), err.Value().write.Get());
    if (!pid)
        return posix::Explained(pid.Failure(), "cannot start /bin/sh");
    // While our copy of the write end is open, the error pipe can never report its end.
    err.Value().write.Reset();
    Run run(pid.Value(), inputFd, in.TakeValue(), std::move(err.Value().read));
    return run.Until(deadline);
}

}  // namespace mail::deliver::detail
