#include <posix/Signals.h>

#include <cerrno>
#include <pthread.h>
#include <sys/signalfd.h>

namespace posix {

namespace {

sigset_t SetOf(std::initializer_list<int> signals)
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : signals)
        sigaddset(&set, signal);
    return set;
}

}  // namespace

SignalHandlers::SignalHandlers(std::initializer_list<int> signals, void (*handler)(int))
{
    struct sigaction swapped {};
    swapped.sa_handler = handler;
    sigemptyset(&swapped.sa_mask);
    saved_.reserve(signals.size());
    for (const int signal : signals) {
        struct sigaction old {};
        if (::sigaction(signal, &swapped, &old) == 0)
            saved_.emplace_back(signal, old);
    }
}

SignalHandlers::~SignalHandlers()
{
    for (const auto& [signal, old] : saved_)
        (void)::sigaction(signal, &old, nullptr);  // fails only for a signal it could set
}

ThreadSignalBlock::ThreadSignalBlock(std::initializer_list<int> signals)
{
    const sigset_t set = SetOf(signals);
    // Fails only for a bad `how`: there is nothing to report.
    (void)::pthread_sigmask(SIG_BLOCK, &set, &old_);
}

ThreadSignalBlock::~ThreadSignalBlock()
{
    (void)::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

namespace {

bool Pending(int signal)
{
    sigset_t pending;
    sigemptyset(&pending);
    (void)::sigpending(&pending);  // fails only for a bad pointer
    return sigismember(&pending, signal) == 1;
}

}  // namespace

SwallowedSignal::SwallowedSignal(int signal) : signal_(signal), wasPending_(Pending(signal)), block_({signal})
{
}

SwallowedSignal::~SwallowedSignal()
{
    if (wasPending_)
        return;
    const sigset_t set = SetOf({signal_});
    timespec now{0, 0};
    while (::sigtimedwait(&set, nullptr, &now) == signal_) {
    }
}

Result<UniqueFd> BlockedSignalsFd(std::initializer_list<int> signals)
{
    const sigset_t set = SetOf(signals);
    if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        return Error(errno);
    const int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (fd < 0)
        return Error(errno);
    return UniqueFd(fd);
}

}  // namespace posix
