/*
 * Post queues a command under the mutex and signals the counter, whose descriptor fires the
 * notifier; Drain then runs the whole batch on the GUI thread.
 */
#include "CommandQueue.h"

#include <utility>

namespace display::qt {

posix::Result<std::unique_ptr<CommandQueue>> CommandQueue::Make()
{
    posix::Result<posix::WakeCounter> wake = posix::WakeCounter::Make();
    if (!wake)
        return posix::Explained(wake.Failure(), "corvane: cannot make the display's wake-up descriptor");
    return std::unique_ptr<CommandQueue>(new CommandQueue(wake.TakeValue()));
}

CommandQueue::CommandQueue(posix::WakeCounter wake)
    : wake_(std::move(wake)), notifier_(std::make_unique<QSocketNotifier>(wake_.Fd(), QSocketNotifier::Read))
{
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { Drain(); });
}

CommandQueue::~CommandQueue()
{
    notifier_.reset();  // before the counter's descriptor closes
}

void CommandQueue::Post(std::function<void()> command)
{
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(command));
        // Of three posts before a drain, only the first signals; the others find the flag set.
        wake = !wakePending_;
        wakePending_ = true;
    }
    if (!wake)
        return;
    wake_.Add();
}

void CommandQueue::Drain()
{
    (void)wake_.Take();
    // The counter is emptied before the flag clears; the other way round, it could swallow a new
    // post's signal and strand that command.
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex_);
        // Commands run from the local batch with the mutex released, so they may call Post without
        // deadlock.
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
    // No lock guards this, as Drain reads it on the same thread.
    turnEnd_ = std::move(hook);
}

}  // namespace display::qt
