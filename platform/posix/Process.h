#pragma once
// Other processes, as far as the delivery needs to know them.
//
// Any thread.

#include <cerrno>
#include <signal.h>
#include <sys/types.h>

namespace posix {

// False only when no process `pid` exists (ESRCH): one of another user's,
// which we may not signal, is alive.
inline bool ProcessAlive(pid_t pid)
{
    return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH);
}

}  // namespace posix
