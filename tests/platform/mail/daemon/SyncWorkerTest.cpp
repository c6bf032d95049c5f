#include "SyncWorker.h"

#include <posix/Io.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using mail::daemon::SyncWorker;

// Threads of this process now.
int ThreadCount()
{
    int n = 0;
    for (const auto& item : fs::directory_iterator("/proc/self/task"))
        n += item.is_directory() ? 1 : 0;
    return n;
}

// The count once it has dropped to `expected`: a joined thread may still be
// listed for a moment while the kernel releases it.
int ThreadCountSettled(int expected)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int n = ThreadCount();
    while (n > expected && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
        n = ThreadCount();
    }
    return n;
}

// The count once it has stayed the same for a while: a thread just joined
// may still be listed for a moment.
int SteadyThreadCount()
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int n = ThreadCount();
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int again = ThreadCount();
        if (again == n)
            break;
        n = again;
    }
    return n;
}

std::string Contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

class SyncWorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/corvane-syncworker-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        dirFd_ = posix::UniqueFd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dirFd_.Valid());
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string dir_;
    posix::UniqueFd dirFd_;
};

// A ticket reported through holds its file and every file before it, named
// and whole, whichever kind each was handed over as.
TEST_F(SyncWorkerTest, ATicketThroughHoldsEveryFileUpToIt)
{
    SyncWorker worker;
    constexpr int kFiles = 300;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i);
        const std::string bytes(static_cast<size_t>(100 + i), static_cast<char>('a' + i % 26));
        uint64_t ticket;
        if (i % 3 == 0) {
            posix::Result<posix::NewFile> file = posix::OpenNewFile(dirFd_.Get(), name.c_str());
            ASSERT_TRUE(file);
            ASSERT_TRUE(posix::WriteAllToFile(file.Value().fd.Get(), bytes));
            const bool named = file.Value().named;
            ticket = worker.Submit(std::move(file.Value().fd), named, dirFd_.Get(), name);
        } else {
            ticket = worker.Submit(dirFd_.Get(), name, bytes);
        }
        EXPECT_EQ(ticket, static_cast<uint64_t>(i + 1));
        if (i % 50 == 49) {
            ASSERT_TRUE(worker.WaitThrough(ticket));
            for (int j = 0; j <= i; ++j)
                ASSERT_EQ(Contents(dir_ + "/f" + std::to_string(j)),
                          std::string(static_cast<size_t>(100 + j), static_cast<char>('a' + j % 26)))
                    << "file " << j << " after ticket " << ticket;
        }
    }
    EXPECT_TRUE(worker.Drain());
}

// One file at a time needs one thread; a burst takes a few, never one per
// file, and checks side by side share a bound beyond their first threads.
TEST_F(SyncWorkerTest, ThreadsFollowTheWorkWithinTheirBounds)
{
    // A sanitizer's runtime starts a thread of its own with the process's
    // first new thread: that one must not count as a worker's.
    std::thread([] {}).join();
    const int before = SteadyThreadCount();
    {
        SyncWorker worker;
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(worker.WaitThrough(worker.Submit(dirFd_.Get(), "one" + std::to_string(i), "x")));
        EXPECT_EQ(ThreadCount(), before + 1);
    }
    EXPECT_EQ(ThreadCountSettled(before), before);

    constexpr int kWorkers = 5;
    std::vector<std::unique_ptr<SyncWorker>> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.push_back(std::make_unique<SyncWorker>());
    for (int i = 0; i < 200; ++i)
        for (int w = 0; w < kWorkers; ++w)
            workers[static_cast<size_t>(w)]->Submit(
                dirFd_.Get(), "b" + std::to_string(w) + "-" + std::to_string(i), std::string(4096, 'b'));
    const int during = ThreadCount() - before;
    EXPECT_GE(during, kWorkers);
    EXPECT_LE(during, kWorkers + SyncWorker::kMaxProcessThreads);
    for (auto& worker : workers)
        EXPECT_TRUE(worker->Drain());
    workers.clear();
    EXPECT_EQ(ThreadCountSettled(before), before);

    // The shared bound is given back: a new burst may grow again.
    SyncWorker again;
    for (int i = 0; i < 200; ++i)
        again.Submit(dirFd_.Get(), "c" + std::to_string(i), std::string(4096, 'c'));
    EXPECT_LE(ThreadCount() - before, SyncWorker::kMaxThreads);
    EXPECT_TRUE(again.Drain());
}

// A file that cannot be made fails its ticket, and every later wait: a disk
// that failed once is not trusted again.
TEST_F(SyncWorkerTest, AFailureIsReportedToEveryLaterWait)
{
    SyncWorker worker;
    ASSERT_TRUE(worker.WaitThrough(worker.Submit(dirFd_.Get(), "good", "bytes")));
    ASSERT_EQ(::mkdir((dir_ + "/taken").c_str(), 0700), 0);
    posix::Result<> failed = worker.WaitThrough(worker.Submit(dirFd_.Get(), "taken", "bytes"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.Failure().code, EEXIST);
    EXPECT_FALSE(worker.WaitThrough(worker.Submit(dirFd_.Get(), "later", "bytes")));
    EXPECT_FALSE(worker.Drain());
}

}  // namespace
