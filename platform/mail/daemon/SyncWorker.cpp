#include "SyncWorker.h"

#include <cerrno>
#include <semaphore>
#include <unistd.h>

namespace maild {

namespace {

std::counting_semaphore<SyncWorker::kMaxWaitingFiles>& WaitingFiles()
{
    static std::counting_semaphore<SyncWorker::kMaxWaitingFiles> budget(SyncWorker::kMaxWaitingFiles);
    return budget;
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
}

uint64_t SyncWorker::Submit(int fd)
{
    WaitingFiles().acquire();
    uint64_t ticket;
    {
        std::lock_guard guard(lock_);
        ticket = ++submitted_;
        queue_.emplace_back(ticket, fd);
        if (threads_.empty()) {
            for (int i = 0; i < kThreads; ++i)
                threads_.emplace_back([this] { Run(); });
        }
    }
    wake_.notify_one();
    return ticket;
}

uint64_t SyncWorker::LastTicket()
{
    std::lock_guard guard(lock_);
    return submitted_;
}

int SyncWorker::WaitThrough(uint64_t ticket)
{
    std::unique_lock guard(lock_);
    done_.wait(guard, [&] { return durableThrough_ >= ticket || error_ != 0; });
    return error_;
}

void SyncWorker::Run()
{
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty())
            return;  // stopping, and nothing left to make durable
        auto [ticket, fd] = queue_.front();
        queue_.pop_front();
        guard.unlock();
        int error = ::fdatasync(fd) == 0 ? 0 : errno;
        if (::close(fd) != 0 && error == 0)
            error = errno;
        WaitingFiles().release();
        guard.lock();
        if (error != 0 && error_ == 0)
            error_ = error;
        doneAhead_.insert(ticket);
        while (!doneAhead_.empty() && *doneAhead_.begin() == durableThrough_ + 1) {
            doneAhead_.erase(doneAhead_.begin());
            ++durableThrough_;
        }
        done_.notify_all();
    }
}

}  // namespace maild
