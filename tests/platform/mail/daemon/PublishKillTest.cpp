// The mailbox's record against a kill of the publishing daemon: a Delivery
// publishing in a child process, killed with SIGKILL part way.
#include "Delivery.h"

#include "DaemonHarness.h"

#include <mail/InboxRecord.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using mail::daemon::Delivery;

class PublishKill : public ::testing::Test {
protected:
    static std::vector<std::string> Names(const std::string& dir)
    {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& item : fs::directory_iterator(dir, ignored))
            names.push_back(item.path().filename().string());
        return names;
    }
    std::string HeldDir() const
    {
        std::vector<std::string> dirs = Names(root_ + "/home/mail/held");
        return dirs.size() == 1 ? root_ + "/home/mail/held/" + dirs[0] : std::string();
    }

    mailtest::ScratchDir dir_{"publish-kill"};
    std::string root_ = dir_.Path();
    std::string inbox_ = root_ + "/home/mail/in";
};

// A daemon killed while it publishes: whatever reached the inbox by then is
// listed in the mailbox's record (the names go there first), so the
// mailbox's next move takes it; the rest is still held for the next check.
TEST_F(PublishKill, AKillWhilePublishingLeavesEveryInboxFileListed)
{
    constexpr int kMessages = 2500;
    std::string key;
    {
        auto opened = Delivery::Open(root_, "pop.example|0", "alice", nullptr);
        ASSERT_TRUE(opened);
        auto d = opened.TakeValue();
        for (int i = 0; i < kMessages; ++i) {
            const std::string body = "message " + std::to_string(i);
            ASSERT_TRUE(d->Begin("u" + std::to_string(i), static_cast<int64_t>(body.size())) &&
                        d->Write(body.data(), body.size()) && d->End());
        }
        ASSERT_TRUE(d->Commit());
        key = d->Key();
    }
    fs::create_directories(inbox_);
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, inbox_.c_str(), IN_MOVED_TO), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto d = Delivery::Open(root_, "pop.example|0", "alice", nullptr);
        int32_t published = 0;
        if (d)
            (void)d.Value()->Publish(&published);
        ::_exit(0);
    }
    // Killed once some hundreds have arrived (or at its end, if sooner).
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    ASSERT_GE(exited, 0);
    char events[4096];
    for (int seen = 0; seen < 700;) {
        pollfd p[2] = {{watch, POLLIN, 0}, {exited, POLLIN, 0}};
        if (::poll(p, 2, 30000) <= 0 || (p[1].revents & POLLIN) != 0)
            break;
        const ssize_t n = ::read(watch, events, sizeof events);
        for (ssize_t at = 0; at < n; ++seen)
            at += static_cast<ssize_t>(sizeof(inotify_event) +
                                       reinterpret_cast<inotify_event*>(events + at)->len);
    }
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    ::close(exited);
    ::close(watch);

    auto record = mail::OpenRecordDir(root_);
    ASSERT_TRUE(record);
    auto listed = mail::ReadRecord(record.Value().Get(), key);
    ASSERT_TRUE(listed);
    const std::vector<std::string> placed = Names(inbox_);
    for (const std::string& name : placed)
        EXPECT_EQ(listed.Value().count(name), 1u) << name << " reached the inbox unlisted";
    EXPECT_EQ(placed.size() + Names(HeldDir()).size(), static_cast<size_t>(kMessages));
}

}  // namespace
