#pragma once
// One run of an MDA: `/bin/sh -c line` with a message on its standard input.
// Internal to the deliver kit.
//
// The child gets its own process group, standard input from a pipe we feed
// from `inputFd` (read from offset 0 to its end), standard output on
// /dev/null (an MDA's chatter is not a result), standard error on a pipe
// whose first line we keep, and no other descriptor of ours. Its signals
// are at their defaults and none is blocked, whatever ours are.
//
// The run ends when the shell exits or `deadline` passes; then the whole
// process group is killed with SIGKILL. Either way the child is reaped
// before RunCommand() returns: it never leaves a zombie. Processes the
// command left running in the background after a normal exit are its own
// business and stay.
//
// Blocking; any thread, one run at a time per caller.

#include <posix/Deadline.h>
#include <posix/Result.h>

#include <string>

namespace mail::deliver::detail {

// An MDA's first line of standard error is shown to the user; a longer one
// is cut here so that a chatty or hostile command cannot grow a report.
constexpr size_t kMaxErrorLineBytes = 200;

struct CommandOutcome {
    enum class End { Exited, Signaled, TimedOut };
    End end = End::Exited;
    int code = 0;  // the exit status, or the signal
    // True when the child took every byte: the input was written whole and
    // nothing was left unread in the pipe when the shell exited.
    bool inputAllRead = false;
    // The first line of standard error, control bytes as '?': untrusted.
    std::string errorLine;
};

// Fails (with errno) only when the child cannot be started or the input
// file cannot be read.
[[nodiscard]] posix::Result<CommandOutcome> RunCommand(const std::string& line, int inputFd,
                                                       posix::Deadline deadline);

}  // namespace mail::deliver::detail
