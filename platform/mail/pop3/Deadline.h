#pragma once
// A point in time after which a blocking call gives up.

#include <chrono>

namespace mail::pop3 {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;
    // A deadline `timeout` from now; every read and write takes a fresh one.
    static Deadline In(std::chrono::milliseconds timeout) { return Deadline(Clock::now() + timeout); }

    bool Passed() const { return Clock::now() >= at_; }
    // Milliseconds left for poll(): 0 once passed, rounded up so that a
    // fraction of a millisecond is not turned into a busy loop.
    int PollMilliseconds() const
    {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - Clock::now()).count();
        if (left <= 0)
            return 0;
        return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
    }

private:
    explicit Deadline(Clock::time_point at) : at_(at) {}
    Clock::time_point at_;
};

}  // namespace mail::pop3
