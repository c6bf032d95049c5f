// The schedule of mailcheck's checks: at most so many at once, never two of
// one mailbox, and each mailbox's checks in file order.
#include "Schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace {

constexpr std::chrono::seconds kDeadline{10};

// Each job stays until `target` jobs have run at once (or the deadline
// passes), so that a schedule that allows them does overlap them, however
// slowly the threads come up; records what ran beside what.
struct Recorder {
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, int> runningPerGroup;
    std::map<std::string, std::vector<size_t>> orderPerGroup;
    int running = 0;
    int peak = 0;
    bool groupOverlapped = false;
    std::vector<int> runs;

    void Run(const std::vector<std::string>& groups, int jobs, int target)
    {
        runs.assign(groups.size(), 0);
        mailcheck::RunBounded(groups, jobs, [&](size_t i) {
            std::unique_lock guard(lock);
            ++runs[i];
            peak = std::max(peak, ++running);
            groupOverlapped = groupOverlapped || ++runningPerGroup[groups[i]] > 1;
            orderPerGroup[groups[i]].push_back(i);
            changed.notify_all();
            changed.wait_for(guard, kDeadline, [&] { return peak >= target; });
            --running;
            --runningPerGroup[groups[i]];
        });
    }
};

TEST(MailcheckSchedule, BoundsTheChecksAndKeepsAMailboxsChecksApartAndInOrder)
{
    struct Case {
        std::vector<std::string> groups;
        int jobs;
        int expectedPeak;
    } cases[] = {
        {{"a", "b", "c", "d", "e", "f"}, 3, 3},
        {{"a", "b", "c"}, 8, 3},
        {{"a", "a", "a", "a"}, 4, 1},  // one mailbox: one at a time
        {{"a", "a", "b", "b", "c"}, 8, 3},
        {{"a", "b"}, 1, 1},
        {{}, 4, 0},
    };
    for (const Case& c : cases) {
        Recorder r;
        r.Run(c.groups, c.jobs, c.expectedPeak);
        EXPECT_EQ(r.peak, c.expectedPeak) << c.groups.size() << " jobs, " << c.jobs << " at once";
        EXPECT_FALSE(r.groupOverlapped);
        for (int n : r.runs)
            EXPECT_EQ(n, 1);
        for (const auto& [group, order] : r.orderPerGroup)
            EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << group;
    }
}

TEST(MailcheckSchedule, ABusyMailboxDoesNotHoldUpTheOthers)
{
    // Two threads; the first two jobs share a mailbox. The first job waits
    // for the third, which must not queue behind the second.
    std::vector<std::string> groups = {"a", "a", "b"};
    std::mutex lock;
    std::condition_variable changed;
    std::vector<size_t> started;
    bool thirdRanBesideFirst = false;
    mailcheck::RunBounded(groups, 2, [&](size_t i) {
        std::unique_lock guard(lock);
        started.push_back(i);
        changed.notify_all();
        if (i == 0) {
            thirdRanBesideFirst = changed.wait_for(guard, kDeadline, [&] {
                return std::find(started.begin(), started.end(), 2u) != started.end();
            });
        }
    });
    EXPECT_TRUE(thirdRanBesideFirst);
    ASSERT_EQ(started.size(), 3u);
    EXPECT_LT(std::find(started.begin(), started.end(), 2u) - started.begin(),
              std::find(started.begin(), started.end(), 1u) - started.begin());
}

}  // namespace
