/*
 * Tests how fetched mail becomes files: messages go through Begin, Write and End into a partial
 * directory, and Commit moves them to the inbox. The fixture gives each test fresh paths and a
 * helper that feeds one message through these calls. Tests destroy a Delivery and open another on
 * the same directories to imitate a restart, so what carries over must come from disk. The last
 * test adds a UidlStore, which remembers committed UIDLs between runs.
 */
#include "Delivery.h"
#include "UidlStore.h"

#include "DaemonHarness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using maild::Delivery;
using maild::UidlStore;

class DeliveryTest : public ::testing::Test {
protected:
    // The defaults describe one mailbox; tests vary the user or the mailbox text to get another. A
    // failed Open is reported here but not fatal, so the caller still receives the null pointer.
    std::unique_ptr<Delivery> Open(UidlStore* uidls = nullptr, const char* user = "alice",
                                   const char* mailbox = "pop.example|0")
    {
        std::string error;
        auto d = Delivery::Open(inbox_, partial_, mailbox, user, uidls, &error);
        EXPECT_NE(d, nullptr) << error;
        return d;
    }
    static bool Deliver(Delivery& d, std::string_view uidl, const std::string& body)
    {
        // Two writes, so a message is not assumed to arrive in one piece.
        size_t half = body.size() / 2;
        // The chain stops at the first failing call. A body of 5 bytes goes as 2 and then 3, and
        // the announced size is the whole 5.
        return d.Begin(uidl, static_cast<int64_t>(body.size())) && d.Write(body.data(), half) &&
               d.Write(body.data() + half, body.size() - half) && d.End();
    }
    // Sorted, because directory order is unspecified. A missing directory throws, so call it after
    // an Open.
    std::vector<std::string> Names(const std::string& dir) const
    {
        std::vector<std::string> names;
        for (const auto& item : std::filesystem::directory_iterator(dir))
            names.push_back(item.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Must stay ahead of the two paths, whose initializers read it in declaration order.
    mailtest::ScratchDir dir_{"delivery"};
    std::string inbox_ = dir_.Path() + "/home/mail/in";
    std::string partial_ = dir_.Path() + "/home/mail/partial";
};

TEST_F(DeliveryTest, FilesAppearOnlyWhenCommittedAndWhole)
{
    auto d = Open();
    ASSERT_TRUE(d);
    ASSERT_TRUE(Deliver(*d, "uidl-1", "Subject: one\n\nbody\n"));
    ASSERT_TRUE(Deliver(*d, "uidl-2", std::string(300000, 'x')));  // flushed early, on the worker
    // Both messages have ended by now, yet they are still in partial: End alone does not publish.
    EXPECT_TRUE(Names(inbox_).empty());
    EXPECT_EQ(Names(partial_).size(), 2u);

    ASSERT_TRUE(d->Commit());
    EXPECT_EQ(d->Committed(), 2);
    EXPECT_TRUE(Names(partial_).empty());
    std::vector<std::string> names = Names(inbox_);
    ASSERT_EQ(names.size(), 2u);
    for (const std::string& name : names) {
        // Names are 64 lowercase hex digits, so no UIDL or user name, whatever characters it
        // holds, reaches the file system as it is.
        EXPECT_EQ(name.size(), 64u);
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    }
    auto contents = mailtest::InboxContents(inbox_);
    EXPECT_EQ(contents.count("Subject: one\n\nbody\n"), 1u);
    EXPECT_EQ(contents.count(std::string(300000, 'x')), 1u);
    EXPECT_TRUE(d->Commit());  // nothing pending is no failure
}

TEST_F(DeliveryTest, SameMessageAgainMakesNoSecondCopyAndNeverOverwritesAnother)
{
    {
        auto d = Open();
        ASSERT_TRUE(Deliver(*d, "uidl-1", "first"));
        ASSERT_TRUE(Deliver(*d, "", "no uidl"));
        ASSERT_TRUE(d->Commit());
    }
    // A new object knows nothing of the first run, so repeats have to be recognised from the files
    // already in the inbox.
    auto d = Open();
    ASSERT_TRUE(Deliver(*d, "uidl-1", "first"));     // redelivered after a crash
    ASSERT_TRUE(Deliver(*d, "", "no uidl"));         // same bytes, same name
    ASSERT_TRUE(Deliver(*d, "", "other, no uidl"));  // other bytes, own name
    ASSERT_TRUE(Deliver(*d, "uidl-2", "first"));     // other UIDL, own name
    ASSERT_TRUE(d->Commit());
    // Two files were there and four messages arrived. Two were repeats and two were new, which
    // leaves four. "first" is there twice because it came under two UIDLs.
    EXPECT_EQ(mailtest::InboxContents(inbox_),
              (std::multiset<std::string>{"first", "first", "no uidl", "other, no uidl"}));
    // The same UIDL of another mailbox is another message.
    auto bob = Open(nullptr, "bob");
    ASSERT_TRUE(Deliver(*bob, "uidl-1", "bob's"));
    ASSERT_TRUE(bob->Commit());
    auto otherPort = Open(nullptr, "alice", "pop.example|1100");
    ASSERT_TRUE(Deliver(*otherPort, "uidl-1", "another server's"));
    ASSERT_TRUE(otherPort->Commit());
    // The four files from before, plus one for bob and one for the other port, though all three
    // mailboxes used "uidl-1".
    EXPECT_EQ(Names(inbox_).size(), 6u);
}

TEST_F(DeliveryTest, AbortedAndUncommittedMessagesLeaveNothing)
{
    {
        auto d = Open();
        ASSERT_TRUE(d->Begin("a", 10));
        ASSERT_TRUE(d->Write("part", 4));
        // Abort drops just the message in progress; the same object takes the next one straight
        // away.
        d->Abort();
        ASSERT_TRUE(Deliver(*d, "b", "ended, never committed"));
        ASSERT_TRUE(d->Begin("c", 10));  // cut off: the connection died
    }
    // Leaving the scope destroyed the Delivery with one message ended and one half written, and
    // neither may leave a file.
    EXPECT_TRUE(Names(inbox_).empty());
    EXPECT_TRUE(Names(partial_).empty());

    // A crash leaves partial files; the next delivery clears them.
    std::ofstream(partial_ + "/m99") << "half";
    // Opening is enough to clear the leftover; no message is delivered before the check.
    auto d = Open();
    EXPECT_TRUE(Names(partial_).empty());
    EXPECT_FALSE(d->Write("x", 1)) << "a write without Begin must fail";
}

TEST_F(DeliveryTest, KeepOnServerRemembersCommittedUidls)
{
    std::string dir = dir_.Path() + "/uidl";
    {
        UidlStore uidls;
        ASSERT_TRUE(uidls.Load(dir, "pop.example", "alice"));
        auto d = Open(&uidls);
        EXPECT_FALSE(d->Known("u1"));
        ASSERT_TRUE(Deliver(*d, "u1", "one"));
        EXPECT_FALSE(d->Known("u2"));
        ASSERT_TRUE(Deliver(*d, "u2", "two"));
        // The test never calls Save on this store, so the UIDLs found by the fresh store below
        // were put on disk in the course of the commit.
        ASSERT_TRUE(d->Commit());
        EXPECT_FALSE(d->Known("u3"));
        ASSERT_TRUE(Deliver(*d, "u3", "three"));  // not committed: not remembered
    }
    // A fresh store, so the answers come from the files and not from memory.
    UidlStore uidls;
    ASSERT_TRUE(uidls.Load(dir, "pop.example", "alice"));
    EXPECT_TRUE(uidls.Contains("u1"));
    EXPECT_TRUE(uidls.Contains("u2"));
    EXPECT_FALSE(uidls.Contains("u3"));
    // Same directory and host but another user: the lists are kept apart, and a user without one
    // loads as empty and not as an error.
    UidlStore bob;
    ASSERT_TRUE(bob.Load(dir, "pop.example", "bob"));
    EXPECT_EQ(bob.Size(), 0u);

    uidls.MarkSeen("u2");  // u1 was deleted on the server
    // Drops the UIDLs not marked since loading: u2 was marked and stays, u1 goes. Save then makes
    // that last.
    uidls.Prune();
    ASSERT_EQ(uidls.Save(), 0);
    UidlStore again;
    ASSERT_TRUE(again.Load(dir, "pop.example", "alice"));
    EXPECT_FALSE(again.Contains("u1"));
    EXPECT_TRUE(again.Contains("u2"));

    // Appends to whatever list files exist, so the test needs no knowledge of their names.
    for (const auto& item : std::filesystem::directory_iterator(dir))
        std::ofstream(item.path(), std::ios::app) << "zz-not-hex\n";
    UidlStore damaged;
    EXPECT_FALSE(damaged.Load(dir, "pop.example", "alice"));
    EXPECT_NE(damaged.Save(), 0) << "a damaged list must not be overwritten with nothing";
}

}  // namespace
