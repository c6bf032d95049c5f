#pragma once
// Makes finished files durable on threads of their own, so that neither the
// disk flush of a large message nor the many flushes of small ones hold up
// the thread that reads from the server. Only our own files are flushed:
// other programs' unwritten data never slows a check down. A small message
// is even made and written there: making a file can wait for the disk's
// journal while other files are flushed, and the reader must not wait.
//
// Any thread may call Submit() and WaitThrough(); the files are flushed in
// no particular order, but a ticket is reported durable only once every
// file submitted before it is too.

#include <posix/Result.h>
#include <posix/UniqueFd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mail::daemon {

class SyncWorker {
public:
    // Flushes in flight together let the file system join them into few
    // journal commits, so a thread is added while files wait and every
    // thread is busy. Beyond this many a check gains no time (8 keep the
    // time of 16): each file is also made here, and threads that make
    // inodes at once spin on the file system's locks, CPU that no flush
    // gets back (16 took twice the CPU of 8).
    static constexpr int kMaxThreads = 8;
    // Sync threads of all checks of the process together, beyond each
    // check's first: checks that run side by side share the disk, and more
    // threads than this only contend for it.
    static constexpr int kMaxProcessThreads = 8;

    // Files waiting for their flush, in all checks of the process together:
    // each holds a descriptor, and the usual limit is 1024. Past it a
    // Submit() waits, so a disk slower than the link slows the fetch down
    // instead of failing it.
    static constexpr int kMaxWaitingFiles = 512;

    SyncWorker() = default;
    ~SyncWorker();  // finishes the queue, then stops the threads
    SyncWorker(const SyncWorker&) = delete;
    SyncWorker& operator=(const SyncWorker&) = delete;

    // Takes ownership of `fd`, a written file of posix::OpenNewFile() in the
    // directory `dirFd`: on a worker thread it gets `name` there unless it
    // has it (`named`), is made durable and is closed. Returns its ticket
    // (1, 2, ... in the order of submission). Starts the threads on first
    // use, more while the work outgrows them; waits while kMaxWaitingFiles
    // wait. `dirFd` must stay open until the ticket is through.
    uint64_t Submit(posix::UniqueFd fd, bool named, int dirFd, std::string name);
    // The same for a file not made yet: a worker makes it, writes `bytes`.
    uint64_t Submit(int dirFd, std::string name, std::string bytes);
    // The ticket of the latest submission, 0 before the first.
    uint64_t LastTicket();
    // Waits until every file up to `ticket` is durable and closed. Fails
    // with the errno of the first failure of any file so far: a disk that
    // failed once is not trusted again by this worker.
    posix::Result<> WaitThrough(uint64_t ticket);
    posix::Result<> Drain() { return WaitThrough(LastTicket()); }

private:
    void Run();

    std::mutex lock_;
    std::condition_variable wake_;  // work queued, or stopping
    std::condition_variable done_;  // a file became durable
    struct Job {
        uint64_t ticket = 0;
        posix::UniqueFd fd;  // a written file, or none: make it from `bytes`
        bool named = false;  // it has its name already
        int dir = -1;
        std::string name;
        std::string bytes;
    };
    uint64_t Queue(Job job);
    static int Perform(Job& job);  // 0 or an errno value

    std::deque<Job> queue_;
    uint64_t submitted_ = 0;
    uint64_t durableThrough_ = 0;   // every ticket up to this one is done
    std::set<uint64_t> doneAhead_;  // done tickets beyond durableThrough_
    // The least ticket a WaitThrough() waits for: done_ is signalled only
    // when it is reached, not once per file.
    uint64_t wakeAt_ = UINT64_MAX;
    int idle_ = 0;  // threads waiting for work
    bool stopping_ = false;
    int error_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace mail::daemon
