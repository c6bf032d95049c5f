#pragma once
// Makes finished files durable on a thread of its own, so that the disk
// flush of a large message overlaps the download of the next one.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace maild {

class SyncWorker {
public:
    SyncWorker() = default;
    ~SyncWorker();  // finishes the queue, then stops the thread
    SyncWorker(const SyncWorker&) = delete;
    SyncWorker& operator=(const SyncWorker&) = delete;

    // Takes ownership of `fd`: it is fdatasync'ed and closed on the worker
    // thread. Starts the thread on first use.
    void Submit(int fd);
    // Waits until every submitted file is durable and closed. Returns 0, or
    // the errno of the first failure since the last Drain().
    [[nodiscard]] int Drain();

private:
    void Run();

    std::mutex lock_;
    std::condition_variable wake_;  // work queued, or stopping
    std::condition_variable idle_;  // queue empty and nothing in hand
    std::deque<int> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    int error_ = 0;
    std::thread thread_;
};

}  // namespace maild
