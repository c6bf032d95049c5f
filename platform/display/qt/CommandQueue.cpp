/*
 * Carries functions from posting threads to the GUI thread through a mutex-guarded deque, with an
 * eventfd as the wake-up signal that Drain answers by taking the whole backlog.
 */
#include "CommandQueue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace display::qt {

posix::Result<std::unique_ptr<CommandQueue>> CommandQueue::Make()
{
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        return posix::LastError("corvane: cannot make the display's wake-up descriptor");
    return std::unique_ptr<CommandQueue>(new CommandQueue(fd));
}

CommandQueue::CommandQueue(int wakeFd)
    : wakeFd_(wakeFd), notifier_(std::make_unique<QSocketNotifier>(wakeFd, QSocketNotifier::Read))
{
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { Drain(); });
}

CommandQueue::~CommandQueue()
{
    // The notifier must go first, or it would still be watching a descriptor that is already
    // closed.
    notifier_.reset();
    close(wakeFd_);
}

void CommandQueue::Post(std::function<void()> command)
{
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(command));
        // Three posts before a drain make one write and one batch of three.
        wake = !wakePending_;
        wakePending_ = true;
    }
    if (!wake)
        return;
    const uint64_t one = 1;
    // Can only fail when the counter is near overflow, i.e. already set.
    while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void CommandQueue::Drain()
{
    uint64_t count = 0;
    // Resets the counter before the swap; read afterwards, it could swallow the wake of a command
    // posted in between, stranding it.
    while (read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex_);
        // Swapping lets commands run unlocked, so one may itself call Post without deadlock.
        batch.swap(pending_);
        wakePending_ = false;
    }
    // A command posted while these run wakes the next turn.
    for (auto& command : batch)
        command();
    if (turnEnd_)
        turnEnd_();
}

void CommandQueue::OnTurnEnd(std::function<void()> hook)
{
    turnEnd_ = std::move(hook);
}

}  // namespace display::qt
