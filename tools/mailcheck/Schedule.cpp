/*
 * Worker threads loop between taking a job from one shared queue and marking it done, until no
 * unstarted job is left. A mutex guards the queue's progress, and finishing a job frees its group
 * and wakes the waiting threads. The calling thread works too, then joins the rest.
 */
#include "Schedule.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace mailcheck {

namespace {

class Queue {
public:
    explicit Queue(const std::vector<std::string>& groups) : groups_(groups), started_(groups.size(), false)
    {
    }

    // The next job to run, waiting while every one left is of a busy group;
    // false when none is left.
    bool Take(size_t* job)
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (next_ == groups_.size())
                return false;
            for (size_t i = next_; i < groups_.size(); ++i) {
                // With groups {a, a, b} and job 0 running, job 1 is passed over and job 2 starts,
                // while next_ stays at 1.
                if (started_[i] || busy_.count(groups_[i]) != 0)
                    continue;
                started_[i] = true;
                busy_.insert(groups_[i]);
                while (next_ < groups_.size() && started_[next_])
                    ++next_;
                *job = i;
                return true;
            }
            // Every unstarted job's group is busy here, so a Done is still to come.
            freed_.wait(lock);
        }
    }

    void Done(size_t job)
    {
        {
            std::lock_guard lock(mutex_);
            busy_.erase(groups_[job]);
        }
        freed_.notify_all();
    }

private:
    const std::vector<std::string>& groups_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<bool> started_;
    size_t next_ = 0;  // every job before it has started
    std::set<std::string> busy_;
};

}  // namespace

void RunBounded(const std::vector<std::string>& groups, int jobs, const std::function<void(size_t)>& run)
{
    Queue queue(groups);
    auto worker = [&] {
        for (size_t job; queue.Take(&job);) {
            run(job);
            queue.Done(job);
        }
    };
    const size_t threads = std::min(groups.size(), static_cast<size_t>(std::max(jobs, 1)));
    std::vector<std::thread> pool;
    // Counts from 1 because the caller is a worker: 5 groups with jobs = 3 add two threads.
    for (size_t t = 1; t < threads; ++t)
        pool.emplace_back(worker);
    if (threads > 0)
        worker();
    for (std::thread& thread : pool)
        thread.join();
}

}  // namespace mailcheck
