#include "SyncWorker.h"

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace maild {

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

void SyncWorker::Submit(int fd)
{
    {
        std::lock_guard guard(lock_);
        queue_.push_back(fd);
        if (threads_.empty()) {
            for (int i = 0; i < kThreads; ++i)
                threads_.emplace_back([this] { Run(); });
        }
    }
    wake_.notify_one();
}

int SyncWorker::Drain()
{
    std::unique_lock guard(lock_);
    idle_.wait(guard, [this] { return queue_.empty() && busy_ == 0; });
    return std::exchange(error_, 0);
}

void SyncWorker::Run()
{
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty())
            return;  // stopping, and nothing left to make durable
        int fd = queue_.front();
        queue_.pop_front();
        ++busy_;
        guard.unlock();
        int error = ::fdatasync(fd) == 0 ? 0 : errno;
        if (::close(fd) != 0 && error == 0)
            error = errno;
        guard.lock();
        --busy_;
        if (error != 0 && error_ == 0)
            error_ = error;
        if (queue_.empty() && busy_ == 0)
            idle_.notify_all();
    }
}

}  // namespace maild
