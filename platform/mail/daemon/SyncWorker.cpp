#include "SyncWorker.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <posix/Files.h>
#include <posix/Io.h>
#include <semaphore>

namespace mail::daemon {

namespace {

std::counting_semaphore<SyncWorker::kMaxWaitingFiles>& WaitingFiles()
{
    static std::counting_semaphore<SyncWorker::kMaxWaitingFiles> budget(SyncWorker::kMaxWaitingFiles);
    return budget;
}

// Threads beyond each worker's first, in all workers of the process.
std::atomic<int> gExtraThreads{0};

bool TakeExtraThread()
{
    int now = gExtraThreads.load();
    while (now < SyncWorker::kMaxProcessThreads)
        if (gExtraThreads.compare_exchange_weak(now, now + 1))
            return true;
    return false;
}

}  // namespace

SyncWorker::~SyncWorker()
{
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
    if (!threads_.empty())
        gExtraThreads -= static_cast<int>(threads_.size()) - 1;
}

uint64_t SyncWorker::Submit(posix::UniqueFd fd, bool named, int dirFd, std::string name)
{
    Job job;
    job.fd = std::move(fd);
    job.named = named;
    job.dir = dirFd;
    job.name = std::move(name);
    return Queue(std::move(job));
}

uint64_t SyncWorker::Submit(int dirFd, std::string name, std::string bytes)
{
    Job job;
    job.dir = dirFd;
    job.name = std::move(name);
    job.bytes = std::move(bytes);
    return Queue(std::move(job));
}

uint64_t SyncWorker::Queue(Job job)
{
    WaitingFiles().acquire();
    uint64_t ticket;
    {
        std::lock_guard guard(lock_);
        ticket = ++submitted_;
        job.ticket = ticket;
        queue_.push_back(std::move(job));
        // Sized to the work: a file waits with no thread free to take it.
        if (threads_.empty() || (queue_.size() > static_cast<size_t>(idle_) &&
                                 threads_.size() < static_cast<size_t>(kMaxThreads) && TakeExtraThread()))
            threads_.emplace_back([this] { Run(); });
    }
    wake_.notify_one();
    return ticket;
}

uint64_t SyncWorker::LastTicket()
{
    std::lock_guard guard(lock_);
    return submitted_;
}

posix::Result<> SyncWorker::WaitThrough(uint64_t ticket)
{
    std::unique_lock guard(lock_);
    while (durableThrough_ < ticket && error_ == 0) {
        wakeAt_ = std::min(wakeAt_, ticket);
        done_.wait(guard);
    }
    if (error_ != 0)
        return posix::Error(error_);
    return {};
}

void SyncWorker::Run()
{
    std::unique_lock guard(lock_);
    for (;;) {
        ++idle_;
        wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty())
            return;  // stopping, and nothing left to make durable
        Job job = std::move(queue_.front());
        queue_.pop_front();
        guard.unlock();
        const uint64_t ticket = job.ticket;
        int error = Perform(job);
        job.fd.Reset();  // before its place in the budget is given back
        WaitingFiles().release();
        guard.lock();
        if (error != 0 && error_ == 0)
            error_ = error;
        doneAhead_.insert(ticket);
        while (!doneAhead_.empty() && *doneAhead_.begin() == durableThrough_ + 1) {
            doneAhead_.erase(doneAhead_.begin());
            ++durableThrough_;
        }
        if (durableThrough_ >= wakeAt_ || error_ != 0) {
            wakeAt_ = UINT64_MAX;  // the woken waiters set it again while they wait on
            done_.notify_all();
        }
    }
}

int SyncWorker::Perform(Job& job)
{
    if (!job.fd.Valid()) {
        posix::Result<posix::NewFile> made = posix::OpenNewFile(job.dir, job.name.c_str());
        if (!made)
            return made.Failure().code;
        job.named = made.Value().named;
        job.fd = std::move(made.Value().fd);
        if (posix::Result<> written = posix::WriteAllToFile(job.fd.Get(), job.bytes); !written)
            return written.Failure().code;
    }
    if (!job.named) {
        if (posix::Result<> named = posix::NameNewFile(job.fd.Get(), job.dir, job.name.c_str()); !named)
            return named.Failure().code;
    }
    // fsync, not fdatasync: the file's new link count is part of what must last.
    posix::Result<> synced = posix::Sync(job.fd.Get());
    int error = synced ? 0 : synced.Failure().code;
    if (posix::Result<> closed = job.fd.Close(); !closed && error == 0)
        error = closed.Failure().code;
    return error;
}

}  // namespace mail::daemon
