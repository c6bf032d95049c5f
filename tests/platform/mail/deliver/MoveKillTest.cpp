// The move step cut short: a kill -9 at any moment of a delivery into a
// Maildir or an mbox leaves every message exactly once across inbox and
// destination once a later move has run.
#include "MoveFixture.h"

#include <atomic>
#include <csignal>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace movetest {
namespace {

// The hard case: the destination holds the messages durably, and the kill
// comes before their inbox files are gone. The next move finds them where
// they went and delivers none twice.
TEST_F(MoveStep, AMoveCutOffBeforeTheInboxFilesWentDeliversNothingTwice)
{
    for (const char* dest : {"mbox", "box/"}) {
        SCOPED_TRACE(dest);
        if (std::string(dest) == "mbox")
            WriteFile(fWork / "mbox", "");
        std::map<std::string, std::string> placed;
        for (const std::string& m : Tricky())
            placed[Place(m)] = m;
        ASSERT_EQ(MoveTo(dest).moved, static_cast<int32>(Tricky().size()));
        // As if the removals never happened.
        auto dir = mail::OpenRecordDir(Root().string());
        ASSERT_TRUE(dir);
        for (const auto& [name, bytes] : placed) {
            WriteFile(Inbox() / name, bytes);
            ASSERT_TRUE(mail::AddToRecord(dir.Value().Get(), kKey, {name}));
        }
        EXPECT_EQ(MoveTo(dest).moved, static_cast<int32>(Tricky().size()));
        EXPECT_TRUE(fs::is_empty(Inbox()));
        const auto found = Read(std::string(dest) == "mbox" ? "mbox" : "maildir", fWork / dest);
        EXPECT_EQ(found.size(), Tricky().size());
        // A message the reader moved on to cur/ is found there too.
        if (std::string(dest) != "mbox") {
            const fs::path first = fs::directory_iterator(fWork / "box/new")->path();
            fs::rename(first, fWork / "box/cur" / (first.filename().string() + ":2,S"));
            const std::string again =
                Place(ReadFile(fWork / "box/cur" / (first.filename().string() + ":2,S")));
            (void)again;  // another file: delivered anew, as it should be
            EXPECT_EQ(MoveTo(dest).moved, 1);
            EXPECT_EQ(Read("maildir", fWork / dest).size(), Tricky().size() + 1);
        }
    }
}

// A kill -9 anywhere in a delivery of several batches: once a later move
// has run, every message lies exactly once in the destination and none in
// the inbox.
TEST_F(MoveStep, AKillAtAnyMomentLeavesEveryMessageExactlyOnce)
{
    constexpr int kMessages = static_cast<int>(mail::deliver::kCommitBatch) + 100;  // two Commit() batches
    for (const char* dest : {"mbox", "box/"}) {
        const bool isMbox = std::string(dest) == "mbox";
        for (int killAfter : {1, 40, 500, kMessages - 90, kMessages - 10}) {
            SCOPED_TRACE(std::string(dest) + " killed after " + std::to_string(killAfter) + " events");
            fs::remove_all(fWork / "box");
            fs::remove(fWork / "mbox");
            fs::remove_all(Inbox());
            fs::create_directories(Inbox());
            fs::permissions(Inbox(), fs::perms::owner_all);
            if (isMbox)
                WriteFile(fWork / "mbox", "");
            for (const char* part : {"new", "cur", "tmp"})
                if (!isMbox)
                    fs::create_directories(fWork / "box" / part);
            std::multiset<std::string> sent;
            for (int i = 0; i < kMessages; ++i) {
                const std::string m =
                    "Subject: " + std::to_string(i) + "\n\nFrom body " + std::to_string(i) + "\n";
                Place(m);
                sent.insert(Hex(m));
            }
            const int watch = ::inotify_init1(IN_CLOEXEC);
            ASSERT_GE(watch, 0);
            const fs::path watched = isMbox ? fWork / "mbox" : fWork / "box/new";
            ASSERT_GE(::inotify_add_watch(watch, watched.c_str(), isMbox ? IN_MODIFY : IN_CREATE), 0);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                (void)MoveTo(dest);
                ::_exit(0);
            }
            // Until the k-th change, or the child's end if it comes first.
            const int exited = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
            ASSERT_GE(exited, 0);
            char events[4096];
            for (int seen = 0; seen < killAfter;) {
                pollfd p[2] = {{watch, POLLIN, 0}, {exited, POLLIN, 0}};
                if (::poll(p, 2, 30000) <= 0 || (p[1].revents & POLLIN) != 0)
                    break;
                const ssize_t n = ::read(watch, events, sizeof events);
                if (n <= 0)
                    break;
                for (ssize_t at = 0; at < n; ++seen)
                    at += static_cast<ssize_t>(sizeof(inotify_event) +
                                               reinterpret_cast<inotify_event*>(events + at)->len);
            }
            ::close(exited);
            ::kill(child, SIGKILL);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ::close(watch);
            const auto result = MoveTo(dest);
            EXPECT_EQ(result.stayed, 0) << result.reason;
            EXPECT_TRUE(fs::is_empty(Inbox()));
            std::multiset<std::string> found;
            for (const auto& [hex, sender] :
                 Read(isMbox ? "mbox" : "maildir", fWork / (isMbox ? "mbox" : "box")))
                found.insert(hex);
            EXPECT_EQ(found, sent);
        }
    }
}

// Two movers of one mailbox at once (Corvane's window and mailcheck --all,
// here each with a destination of its own so that a message moved twice
// would show), a mover of another mailbox, and a daemon publishing for both
// meanwhile: every message ends up exactly once, in its own mailbox's
// destinations, and the inbox is empty at the end.
TEST_F(MoveStep, MoversAndAPublisherAtOnceLoseNothingAndMixNothing)
{
    constexpr int kBatches = 60;
    constexpr int kPerBatch = 10;
    WriteFile(fWork / "other.mbox", "");
    std::multiset<std::string> sentOurs, sentOther;
    std::atomic<bool> publishing{true};
    std::thread publisher([&] {
        auto dir = mail::OpenRecordDir(Root().string());
        ASSERT_TRUE(dir);
        int serial = 0;
        for (int b = 0; b < kBatches; ++b) {
            const char* key = b % 2 == 0 ? kKey : kOtherKey;
            // As the daemon publishes: listed first, under the record's lock.
            auto locked = mail::LockRecord(dir.Value().Get(), key, ".lock");
            ASSERT_TRUE(locked);
            std::vector<std::string> names;
            std::vector<std::string> bodies;
            for (int i = 0; i < kPerBatch; ++i) {
                char name[65];
                std::snprintf(name, sizeof name, "%s%056x", b % 2 == 0 ? "cc" : "dd", ++serial);
                names.emplace_back(name);
                bodies.push_back("Subject: " + std::to_string(serial) + "\n\nbody\n");
            }
            ASSERT_TRUE(mail::AddToRecord(dir.Value().Get(), key, names));
            for (size_t i = 0; i < names.size(); ++i) {
                WriteFile(fWork / "staging", bodies[i]);
                ::chmod((fWork / "staging").c_str(), 0600);
                fs::rename(fWork / "staging", Inbox() / names[i]);
                (b % 2 == 0 ? sentOurs : sentOther).insert(Hex(bodies[i]));
            }
        }
        publishing = false;
    });
    auto mover = [&](const char* key, const std::string& dest) {
        return std::thread([&, key, dest] {
            mail::deliver::MoveRequest request{key, dest, fWork.Path(), "t@example.org", {}};
            bool last = false;
            do {
                last = !publishing;
                const auto result = mail::deliver::MoveMailbox(request, {});
                EXPECT_EQ(result.stayed, 0) << dest << ": " << result.reason;
            } while (!last);
        });
    };
    std::thread window = mover(kKey, "window/");
    std::thread all = mover(kKey, "all/");
    std::thread other = mover(kOtherKey, "other.mbox");
    publisher.join();
    window.join();
    all.join();
    other.join();

    EXPECT_TRUE(fs::is_empty(Inbox()));
    std::multiset<std::string> ours;
    for (const char* dest : {"window", "all"})
        if (fs::exists(fWork / dest))
            for (const auto& [hex, sender] : Read("maildir", fWork / dest))
                ours.insert(hex);
    EXPECT_EQ(ours, sentOurs);
    std::multiset<std::string> theirs;
    for (const auto& [hex, sender] : Read("mbox", fWork / "other.mbox"))
        theirs.insert(hex);
    EXPECT_EQ(theirs, sentOther);
}

}  // namespace
}  // namespace movetest
