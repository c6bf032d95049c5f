#pragma once
// Names the calling thread, so that a debugger, top or /proc tells a
// program's threads apart. Linux keeps 15 bytes of a name.

#include <pthread.h>
#include <string>
#include <string_view>

namespace posix {

inline void NameThisThread(std::string_view name)
{
    if (name.empty())
        return;  // keeps the name it was born with
    const std::string kept(name.substr(0, 15));
    // Only ERANGE can fail, and the name is cut to fit: nothing to report.
    (void)pthread_setname_np(pthread_self(), kept.c_str());
}

}  // namespace posix
