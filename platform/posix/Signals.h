#pragma once
// Signals taken over for a while: handlers swapped in for a scope, a
// thread's mask for a scope, and signals read from a descriptor instead of
// delivered.
//
// Handlers and the process mask belong to the whole process; a thread's
// mask to the thread that made the scope, which must also end it.

#include <posix/Result.h>
#include <posix/UniqueFd.h>

#include <csignal>
#include <initializer_list>
#include <utility>
#include <vector>

namespace posix {

// `handler` for each of `signals` (sigaction(), no flags, nothing more
// blocked while it runs) from construction on; the old handlers come back
// when it ends. A signal whose handler cannot be set keeps its own.
class SignalHandlers {
public:
    SignalHandlers(std::initializer_list<int> signals, void (*handler)(int));
    ~SignalHandlers();
    SignalHandlers(const SignalHandlers&) = delete;
    SignalHandlers& operator=(const SignalHandlers&) = delete;

private:
    std::vector<std::pair<int, struct sigaction>> saved_;
};

// `signals` blocked on the calling thread (pthread_sigmask()) from
// construction on; the thread's old mask comes back when it ends. One
// raised meanwhile stays pending until then.
class ThreadSignalBlock {
public:
    explicit ThreadSignalBlock(std::initializer_list<int> signals);
    ~ThreadSignalBlock();
    ThreadSignalBlock(const ThreadSignalBlock&) = delete;
    ThreadSignalBlock& operator=(const ThreadSignalBlock&) = delete;

private:
    sigset_t old_{};
};

// `signal` blocked on the calling thread for a scope, as ThreadSignalBlock
// does, and one raised meanwhile taken off before the old mask comes back,
// so that it is never delivered: for a library that writes to a socket with
// write(), whose SIGPIPE must be an error and not the end of the process. A
// signal that was pending before the scope is left as it was.
class SwallowedSignal {
public:
    explicit SwallowedSignal(int signal);
    ~SwallowedSignal();
    SwallowedSignal(const SwallowedSignal&) = delete;
    SwallowedSignal& operator=(const SwallowedSignal&) = delete;

private:
    int signal_;
    // In this order: whether one was pending is asked before the block, and
    // the block ends after the one raised meanwhile is taken off.
    bool wasPending_;
    ThreadSignalBlock block_;
};

// Blocks `signals` for the process (sigprocmask(); for good: they arrive no
// other way) and gives a signalfd that reads them, closed on exec.
Result<UniqueFd> BlockedSignalsFd(std::initializer_list<int> signals);

}  // namespace posix
