#pragma once
// A counting wake-up between threads: any thread adds to it, the one that
// watches its descriptor (readable while the count is not zero) takes the
// count and so makes it unreadable again. Unlike a Trigger it is meant to
// be taken back and fired again, for as long as it lives.
//
// An eventfd that does not block, closed on exec. Add() and Take() may
// run on any threads at once; each is one system call.

#include <posix/Result.h>
#include <posix/UniqueFd.h>

#include <cstdint>
#include <utility>

namespace posix {

class WakeCounter {
public:
    // A counter at zero; fails as eventfd() does (EMFILE, ENFILE, ENOMEM).
    static Result<WakeCounter> Make();

    // Adds one. Fails only when the count is near its limit, which leaves
    // the descriptor readable all the same: no failure to tell.
    void Add();
    // The count, which is zero afterwards; 0 when it was zero already.
    uint64_t Take();
    // For a poll() or a socket notifier: readable while the count is not zero.
    int Fd() const { return fd_.Get(); }

private:
    explicit WakeCounter(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace posix
