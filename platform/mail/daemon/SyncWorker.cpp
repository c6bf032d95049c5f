#include "SyncWorker.h"

#include <cerrno>
#include <posix/Io.h>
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

uint64_t SyncWorker::Submit(int fd, bool named, int dirFd, std::string name)
{
    Job job;
    job.fd = fd;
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
        Job job = std::move(queue_.front());
        queue_.pop_front();
        guard.unlock();
        const uint64_t ticket = job.ticket;
        int error = Perform(job);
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

int SyncWorker::Perform(Job& job)
{
    if (job.fd < 0) {
        job.fd = posix::OpenNewFile(job.dir, job.name.c_str(), &job.named);
        if (job.fd < 0)
            return errno;
        if (int error = posix::WriteAll(job.fd, job.bytes); error != 0) {
            ::close(job.fd);
            return error;
        }
    }
    if (!job.named) {
        if (int error = posix::NameNewFile(job.fd, job.dir, job.name.c_str()); error != 0) {
            ::close(job.fd);
            return error;
        }
    }
    // fsync, not fdatasync: the file's new link count is part of what must last.
    int error = ::fsync(job.fd) == 0 ? 0 : errno;
    if (::close(job.fd) != 0 && error == 0)
        error = errno;
    return error;
}

}  // namespace maild
