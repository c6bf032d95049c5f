#pragma once
// Other processes, as far as the delivery and the daemon need to know them:
// whether one is alive, the children they run for an MDA or a password
// command (in a process group of their own, fed or read through pipes,
// waited for and killed as a group), and programs started detached (the
// daemon, a browser).
//
// Any thread. Failures hold the errno value alone.

#include <posix/Result.h>
#include <posix/UniqueFd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>
#include <signal.h>
#include <sys/types.h>

namespace posix {

// False only when no process `pid` exists (ESRCH): one of another user's,
// which we may not signal, is alive.
inline bool ProcessAlive(pid_t pid)
{
    return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH);
}

// Both ends of a new pipe, each closed on exec.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};
Result<Pipe> MakePipe();

// Starts `/bin/sh -c line` (posix_spawn: vfork and exec, safe in a threaded
// process) with `input` as its standard input, /dev/null as its standard
// output and `error` as its standard error, and no other descriptor of
// ours; in a process group of its own (its ID the child's), every signal
// at its default and none blocked, whatever ours are. The child's PID.
Result<pid_t> SpawnShell(const std::string& line, int input, int error);

// Starts the program `argv[0]` (looked up on PATH where it has no '/':
// posix_spawnp) with `argv` and the environment `env`, /dev/null as its
// standard input and `output` and `error` as its standard output and error,
// in a process group of its own so that KillGroup() ends what it started.
// Its signal mask and dispositions are ours as exec leaves them. The
// child's PID; EINVAL for an empty `argv`.
Result<pid_t> SpawnProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           int output, int error);

// The standard streams of a detached program: ours, or /dev/null (and no
// other descriptor of ours, closed on exec or not).
enum class DetachedStdio { Ours, Null };

// Starts `program` (a path: no lookup) with `argv` and `env` so that it is
// nobody's child: a first child leads a session of its own, forks the
// program in it and exits at once, and is reaped here; init or the
// subreaper adopts the program. A fork, not posix_spawn, for the first
// child (a spawned child would stay ours), with only async-signal-safe
// calls before the exec, so any thread may call it. EAGAIN where the first
// child could not fork; ECHILD where SIGCHLD is ignored and the kernel
// reaped the first child before we could. An exec that fails is not seen.
Result<> SpawnDetached(const std::string& program, const std::vector<std::string>& argv,
                       const std::vector<std::string>& env, DetachedStdio stdio);

// How a child ended.
struct ChildEnd {
    bool signaled = false;  // killed by a signal rather than exited
    int code = 0;           // the exit status, or the signal
};

// Waits for the child `pid` to end and reaps it.
Result<ChildEnd> Wait(pid_t pid);
// Reaps the child `pid` if it has ended: nothing while it runs.
Result<std::optional<ChildEnd>> TryWait(pid_t pid);

// A descriptor that becomes readable once the child `pid` ends (a pidfd),
// for a poll beside others; ENOSYS on a kernel without (before 5.3).
Result<UniqueFd> ExitWatch(pid_t pid);

// SIGKILL to the process group `pid` leads, and to `pid` itself in case
// it left the group. ESRCH when neither is there; EINVAL for a `pid`
// that is not a child's (0 or less would reach our own group).
Result<> KillGroup(pid_t pid);

}  // namespace posix
