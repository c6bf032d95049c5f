#pragma once
// Makes finished files durable on threads of their own, so that neither the
// disk flush of a large message nor the many flushes of small ones hold up
// the thread that reads from the server. Only our own files are flushed:
// other programs' unwritten data never slows a check down.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace maild {

class SyncWorker {
public:
    // Flushes in parallel let the file system join them into few journal
    // commits; more threads than this gain nothing on one disk.
    static constexpr int kThreads = 4;

    SyncWorker() = default;
    ~SyncWorker();  // finishes the queue, then stops the threads
    SyncWorker(const SyncWorker&) = delete;
    SyncWorker& operator=(const SyncWorker&) = delete;

    // Takes ownership of `fd`: it is fdatasync'ed and closed on a worker
    // thread. Starts the threads on first use.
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
    int busy_ = 0;
    bool stopping_ = false;
    int error_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace maild
