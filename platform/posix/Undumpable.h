#pragma once
// For a process whose memory holds passwords or tokens: no core file may
// take them along, and no other process of the user may read them through
// ptrace or /proc.

#include <sys/prctl.h>
#include <sys/resource.h>

namespace posix {

// First thing in main(). Neither call fails for an unprivileged process
// lowering its own limits, and there is nothing to fall back on if one did.
inline void MakeUndumpable()
{
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const struct rlimit noCore = {0, 0};
    (void)::setrlimit(RLIMIT_CORE, &noCore);
}

}  // namespace posix
