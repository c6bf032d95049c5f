#pragma once
// A point in time after which a blocking call gives up.

#include <algorithm>
#include <chrono>

namespace posix {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    // A deadline `timeout` from now.
    static Deadline In(std::chrono::milliseconds timeout) { return Deadline(Clock::now() + timeout); }
    static Deadline At(Clock::time_point at) { return Deadline(at); }
    // A deadline that never passes.
    static Deadline Never() { return Deadline(Clock::time_point::max()); }

    bool Passed() const { return Clock::now() >= at_; }
    Clock::time_point When() const { return at_; }
    // The earlier of two deadlines.
    static Deadline Earlier(Deadline a, Deadline b) { return a.at_ <= b.at_ ? a : b; }

    // Milliseconds left for poll(): 0 once passed, rounded up so that a
    // fraction of a millisecond is not turned into a busy loop; -1 (wait for
    // ever) for Never().
    int PollMilliseconds() const
    {
        if (at_ == Clock::time_point::max())
            return -1;
        const Clock::time_point now = Clock::now();
        // Compared first: the difference to a point far back overflows.
        if (at_ <= now)
            return 0;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - now).count();
        return static_cast<int>(std::clamp<decltype(left)>(left, 0, 0x7fffffff));
    }

private:
    explicit Deadline(Clock::time_point at) : at_(at) {}
    Clock::time_point at_;
};

}  // namespace posix
