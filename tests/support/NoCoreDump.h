#pragma once
// Whether a running process has shut its memory away from core files: its
// core size limit is 0 and it is marked as one that may not dump. The mark
// shows from outside only for a process of a user other than root: the
// kernel then makes the files in its /proc directory
// root's. So the process must run as
// another user, with a core limit above 0 given at its start.

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>

namespace testsupport {

// The soft and hard core size limits of `pid`, as /proc shows them ("0 0",
// "unlimited unlimited"); empty when it cannot be read.
inline std::string CoreLimits(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Max core file size", 0) != 0)
            continue;
        std::string soft, hard;
        std::istringstream fields(line.substr(sizeof "Max core file size" - 1));
        fields >> soft >> hard;
        return soft + " " + hard;
    }
    return {};
}

// Waits up to `timeout` until `pid` (running as a user other than root) has
// set its core limit to 0; true when it has and the kernel also marks it as
// not dumpable.
inline bool ShutAwayFromCoreDumps(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (CoreLimits(pid) != "0 0") {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    struct stat st {};
    return ::stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &st) == 0 && st.st_uid == 0;
}

}  // namespace testsupport
