#include "Delivery.h"
#include "UidlStore.h"

#include "DaemonHarness.h"

#include <mail/InboxRecord.h>
#include <mail/pop3/Base64.h>
#include <posix/OwnDirectory.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <tuple>

namespace {

namespace fs = std::filesystem;
using mail::daemon::Delivery;
using mail::daemon::UidlStore;

class DeliveryTest : public ::testing::Test {
protected:
    std::unique_ptr<Delivery> Open(UidlStore* uidls = nullptr, const char* user = "alice",
                                   const char* mailbox = "pop.example|0")
    {
        auto d = Delivery::Open(root_, mailbox, user, uidls);
        EXPECT_TRUE(d) << d.Failure().Message();
        return d ? d.TakeValue() : nullptr;
    }
    // `listed` is the size the server gave, by default the true one.
    static bool Deliver(Delivery& d, std::string_view uidl, const std::string& body, int64_t listed = -2)
    {
        // Two writes, so a message is not assumed to arrive in one piece.
        size_t half = body.size() / 2;
        return d.Begin(uidl, listed == -2 ? static_cast<int64_t>(body.size()) : listed) &&
               d.Write(body.data(), half) && d.Write(body.data() + half, body.size() - half) && d.End();
    }
    // Delivers, commits and publishes, as one successful check does.
    static int32_t Check(Delivery& d, const std::vector<std::pair<std::string, std::string>>& messages)
    {
        for (const auto& [uidl, body] : messages)
            EXPECT_TRUE(Deliver(d, uidl, body));
        EXPECT_TRUE(d.Commit());
        int32_t published = -1;
        EXPECT_TRUE(d.Publish(&published));
        return published;
    }
    static std::vector<std::string> Names(const std::string& dir)
    {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& item : fs::directory_iterator(dir, ignored))
            names.push_back(item.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The one per-mailbox directory below home/mail/<place>.
    std::string Below(const char* place) const
    {
        std::vector<std::string> dirs = Names(root_ + "/home/mail/" + place);
        EXPECT_EQ(dirs.size(), 1u) << place;
        return dirs.empty() ? std::string() : root_ + "/home/mail/" + place + "/" + dirs[0];
    }
    std::multiset<std::string> Inbox() const { return mailtest::InboxContents(inbox_); }

    mailtest::ScratchDir dir_{"delivery"};
    std::string root_ = dir_.Path();
    std::string inbox_ = root_ + "/home/mail/in";
};

TEST_F(DeliveryTest, MessagesReachTheInboxOnlyWhenPublishedAndWhole)
{
    auto d = Open();
    ASSERT_TRUE(d);
    ASSERT_TRUE(Deliver(*d, "uidl-1", "Subject: one\n\nbody\n"));
    ASSERT_TRUE(Deliver(*d, "uidl-2", std::string(300000, 'x')));
    ASSERT_TRUE(Deliver(*d, "uidl-3", std::string(100000, 'y'), 10));  // larger than the server said
    EXPECT_TRUE(Names(inbox_).empty());
    EXPECT_TRUE(Names(Below("held")).empty());

    ASSERT_TRUE(d->Commit());  // durable: the server may delete them now
    EXPECT_EQ(d->Committed(), 3);
    EXPECT_TRUE(Names(Below("partial")).empty());
    EXPECT_EQ(Names(Below("held")).size(), 3u);
    EXPECT_TRUE(Names(inbox_).empty()) << "held until the check has succeeded";

    int32_t published = 0;
    ASSERT_TRUE(d->Publish(&published));
    EXPECT_EQ(published, 3);
    EXPECT_TRUE(Names(Below("held")).empty());
    std::vector<std::string> names = Names(inbox_);
    ASSERT_EQ(names.size(), 3u);
    for (const std::string& name : names) {
        EXPECT_EQ(name.size(), 64u);
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    }
    EXPECT_EQ(Inbox(), (std::multiset<std::string>{"Subject: one\n\nbody\n", std::string(300000, 'x'),
                                                   std::string(100000, 'y')}));
    EXPECT_TRUE(d->Commit());  // nothing pending is no failure
}

TEST_F(DeliveryTest, OneCopyOfEachMessageWhateverTheUidlsSay)
{
    {
        auto d = Open();
        EXPECT_EQ(Check(*d, {{"uidl-1", "first"}, {"", "no uidl"}}), 2);
    }
    auto d = Open();
    EXPECT_EQ(Check(*d, {{"uidl-1", "first"},        // fetched again after a crash before QUIT
                         {"", "no uidl"},            // same bytes, no UIDL: the same file
                         {"uidl-1", "reused UIDL"},  // a UIDL given again to another message
                         {"", "other, no uidl"},     // other bytes, own file
                         {"uidl-2", "first"}}),      // other UIDL, own file
              5);
    EXPECT_EQ(Inbox(),
              (std::multiset<std::string>{"first", "first", "no uidl", "reused UIDL", "other, no uidl"}));
    // The same UIDL of another user or another port is another message.
    auto bob = Open(nullptr, "bob");
    EXPECT_EQ(Check(*bob, {{"uidl-1", "first"}}), 1);
    auto otherPort = Open(nullptr, "alice", "pop.example|1100");
    EXPECT_EQ(Check(*otherPort, {{"uidl-1", "first"}}), 1);
    EXPECT_EQ(Names(inbox_).size(), 7u);
}

TEST_F(DeliveryTest, TwoInstancesOfOneMailboxNeverTakeEachOthersPartialFiles)
{
    // Only the root's lock keeps two deliveries of a mailbox apart; even
    // without it, neither may name, move or remove the other's files.
    auto first = Open();
    auto second = Open();
    ASSERT_TRUE(first && second);
    const std::string big1(300000, '1'), big2(300000, '2');
    for (auto [d, uidl, body] : {std::tuple{first.get(), "a", &big1}, std::tuple{second.get(), "b", &big2},
                                 std::tuple{first.get(), "c", &big2}, std::tuple{second.get(), "d", &big1}})
        ASSERT_TRUE(Deliver(*d, uidl, *body)) << uidl;
    ASSERT_TRUE(Deliver(*first, "e", "small one"));
    ASSERT_TRUE(Deliver(*second, "f", "small two"));
    ASSERT_TRUE(first->Commit());
    ASSERT_TRUE(second->Commit());
    EXPECT_EQ(first->Committed() + second->Committed(), 6);
    int32_t published = 0;
    ASSERT_TRUE(first->Publish(&published));
    ASSERT_TRUE(second->Publish(&published));
    EXPECT_EQ(Inbox(), (std::multiset<std::string>{big1, big1, big2, big2, "small one", "small two"}));
}

TEST_F(DeliveryTest, AFileOfTheSameNameWithOtherBytesIsNeverReplaced)
{
    {
        auto d = Open();
        ASSERT_EQ(Check(*d, {{"u", "the message"}}), 1);
    }
    std::string name = Names(inbox_).at(0);
    std::ofstream(inbox_ + "/" + name, std::ios::trunc) << "edited by hand";
    auto d = Open();
    EXPECT_EQ(Check(*d, {{"u", "the message"}}), 1);
    EXPECT_EQ(Inbox(), (std::multiset<std::string>{"edited by hand", "the message"}));
    EXPECT_EQ(mailtest::ReadFile(inbox_ + "/" + name), "edited by hand");
}

TEST_F(DeliveryTest, PublishNamesTheFilesAsTheyLieInTheInbox)
{
    {
        auto d = Open();
        ASSERT_EQ(Check(*d, {{"u", "the message"}}), 1);
    }
    const std::string name = Names(inbox_).at(0);
    std::ofstream(inbox_ + "/" + name, std::ios::trunc) << "edited by hand";
    auto d = Open();
    ASSERT_TRUE(Deliver(*d, "u", "the message"));      // beside a different file of its name
    ASSERT_TRUE(Deliver(*d, "v", "another message"));  // a name of its own
    ASSERT_TRUE(d->Commit());
    // Held from an earlier failed check, and there with the same bytes already.
    std::ofstream(inbox_ + "/" + name + "-9") << "again";
    std::ofstream(Below("held") + "/" + name + "-9") << "again";
    int32_t published = 0;
    std::vector<std::string> named;
    ASSERT_TRUE(d->Publish(&published, &named));
    EXPECT_EQ(published, 3);
    std::sort(named.begin(), named.end());
    std::vector<std::string> inbox = Names(inbox_);
    inbox.erase(std::find(inbox.begin(), inbox.end(), name));  // the file edited by hand
    EXPECT_EQ(named, inbox);
    EXPECT_NE(std::find(named.begin(), named.end(), name + "-1"), named.end());
    EXPECT_NE(std::find(named.begin(), named.end(), name + "-9"), named.end());
    // The mailbox's record lists each, so that its move finds them whoever
    // stopped listening.
    auto record = mail::OpenRecordDir(root_);
    ASSERT_TRUE(record);
    auto listed = mail::ReadRecord(record.Value().Get(), d->Key());
    ASSERT_TRUE(listed);
    for (const std::string& file : named)
        EXPECT_EQ(listed.Value().count(std::string(mail::RecordedName(file))), 1u) << file;
}

// Held files are moved a batch of names at a time: more than one batch
// must all arrive, each named once.
TEST_F(DeliveryTest, PublishMovesEveryHeldFileWhateverTheirNumber)
{
    auto d = Open();
    constexpr int kMessages = 2500;
    for (int i = 0; i < kMessages; ++i)
        ASSERT_TRUE(Deliver(*d, "u" + std::to_string(i), "message " + std::to_string(i)));
    ASSERT_TRUE(d->Commit());
    int32_t published = 0;
    std::vector<std::string> named;
    ASSERT_TRUE(d->Publish(&published, &named));
    EXPECT_EQ(published, kMessages);
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, Names(inbox_));
    EXPECT_TRUE(Names(Below("held")).empty());
    auto record = mail::OpenRecordDir(root_);
    ASSERT_TRUE(record);
    auto listed = mail::ReadRecord(record.Value().Get(), d->Key());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed.Value(), std::set<std::string>(named.begin(), named.end()));
}

TEST_F(DeliveryTest, AFailedChecksMessagesWaitForTheSameMailboxsNextSuccess)
{
    {
        // Committed (and so maybe deleted on the server), but the check
        // failed before it could say so.
        auto d = Open();
        ASSERT_TRUE(Deliver(*d, "u1", "alice's held"));
        ASSERT_TRUE(d->Commit());
    }
    {
        auto bob = Open(nullptr, "bob");
        EXPECT_EQ(Check(*bob, {{"u1", "bob's"}}), 1);
        EXPECT_EQ(Inbox(), (std::multiset<std::string>{"bob's"})) << "bob's check moved alice's mail";
        ASSERT_TRUE(fs::remove(inbox_ + "/" + Names(inbox_).at(0)));  // the program moved it
    }
    auto d = Open();
    EXPECT_EQ(Check(*d, {{"u2", "alice's new"}}), 2);
    EXPECT_EQ(Inbox(), (std::multiset<std::string>{"alice's held", "alice's new"}));
}

TEST_F(DeliveryTest, AbortedAndUncommittedMessagesLeaveNothing)
{
    {
        auto d = Open();
        ASSERT_TRUE(d->Begin("a", 10));
        ASSERT_TRUE(d->Write("part", 4));
        d->Abort();
        ASSERT_TRUE(Deliver(*d, "b", "ended, never committed"));
        ASSERT_TRUE(d->Begin("c", 10));  // cut off: the connection died
    }
    EXPECT_TRUE(Names(inbox_).empty());
    EXPECT_TRUE(Names(Below("partial")).empty());
    EXPECT_TRUE(Names(Below("held")).empty());

    // A crash leaves partial files; the mailbox's next delivery clears them.
    std::ofstream(Below("partial") + "/m99") << "half";
    auto d = Open();
    EXPECT_TRUE(Names(Below("partial")).empty());
    EXPECT_FALSE(d->Write("x", 1)) << "a write without Begin must fail";
}

// A small message's file is made on a sync thread, a large one's as it
// arrives: either way a file that cannot be made fails the commit, so the
// server keeps the message.
TEST_F(DeliveryTest, AMessageWhoseFileCannotBeMadeIsNeverCommitted)
{
    for (size_t size : {size_t{20}, size_t{300000}}) {
        SCOPED_TRACE(size);
        fs::remove_all(root_ + "/home");
        auto d = Open();
        ASSERT_TRUE(d);
        ASSERT_TRUE(fs::create_directory(Below("partial") + "/" + d->NextPartialName()));  // takes its name
        ASSERT_TRUE(Deliver(*d, "u", std::string(size, 'x')));
        posix::Result<> committed = d->Commit();
        ASSERT_FALSE(committed);
        EXPECT_EQ(committed.Failure().code, EEXIST);
        EXPECT_EQ(d->Committed(), 0);
        EXPECT_TRUE(Names(Below("held")).empty());
        int32_t published = -1;
        (void)d->Publish(&published);  // moot: whatever it says, nothing may reach the inbox
        EXPECT_TRUE(Names(inbox_).empty());
    }
}

TEST_F(DeliveryTest, PlacesThatAreLinksOrForeignAreRefusedAndLeftAlone)
{
    // Another user's directory, or a link into it, in place of one of ours:
    // a check must neither empty it nor write into it.
    for (const char* place : {"home/mail/in", "home/mail/partial", "home/mail/held", "home/mail", "home"}) {
        SCOPED_TRACE(place);
        mailtest::ScratchDir root("links");
        mailtest::ScratchDir victim("victim");
        std::ofstream(victim.Path() + "/precious") << "keep me";
        fs::path link = fs::path(root.Path()) / place;
        fs::create_directories(link.parent_path());
        fs::create_directory_symlink(victim.Path(), link);
        auto refused = Delivery::Open(root.Path(), "pop.example|0", "alice", nullptr);
        ASSERT_FALSE(refused);
        const std::string error = refused.Failure().Message();
        EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
        EXPECT_NE(error.find(place), std::string::npos) << error;
        EXPECT_EQ(Names(victim.Path()), std::vector<std::string>{"precious"});
    }
    if (::geteuid() != 0)
        GTEST_SKIP() << "a directory of another user needs root to make";
    mailtest::ScratchDir root("foreign");
    fs::create_directories(root.Path() + "/home/mail/in");
    ASSERT_EQ(::chown((root.Path() + "/home/mail/in").c_str(), 65534, 65534), 0);
    auto refused = Delivery::Open(root.Path(), "pop.example|0", "alice", nullptr);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.Failure().Message().find("another user"), std::string::npos)
        << refused.Failure().Message();
}

// Kept mode: bytes delivered before, or twice in one check, reach the inbox
// once; both UIDLs are remembered, a large duplicate leaves no file behind.
TEST_F(DeliveryTest, KeptMessagesWithTheSameBytesAreDeliveredOnce)
{
    const std::string dirPath = root_ + "/uidl";
    fs::create_directories(dirPath);
    posix::UniqueFd dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string large(100 * 1024, 'L');  // streamed to a file, not held in memory
    for (bool skip : {true, false}) {
        SCOPED_TRACE(skip ? "skip_duplicates" : "every copy");
        const char* user = skip ? "alice" : "bob";
        const size_t before = Inbox().size();
        UidlStore uidls;
        ASSERT_TRUE(uidls.Load(dir.Get(), "pop.example", user));
        auto d = Open(&uidls, user);
        d->SetKeepPolicy(Delivery::KeepPolicy{false, 0, skip, 1000});
        EXPECT_EQ(Check(*d, {{"u1", "same"}, {"u2", "same"}, {"u3", large}}), skip ? 2 : 3);
        d.reset();
        auto again = Open(&uidls, user);
        again->SetKeepPolicy(Delivery::KeepPolicy{false, 0, skip, 2000});
        EXPECT_EQ(Check(*again, {{"new-u3", large}}), skip ? 0 : 1);
        EXPECT_EQ(again->Duplicates(), skip ? 1 : 0);
        EXPECT_EQ(Inbox().size() - before, skip ? 2u : 4u);
        for (const char* uidl : {"u1", "u2", "u3", "new-u3"})
            EXPECT_TRUE(uidls.Contains(uidl, uidl == std::string("u1") || uidl == std::string("u2")
                                                 ? 4
                                                 : static_cast<int64_t>(large.size())))
                << uidl;
        // The copy keeps the age of the first: keep_days counts from it.
        EXPECT_EQ(uidls.Expired("new-u3", 1, 1000 + 86400), skip);
    }
}

TEST_F(DeliveryTest, KeepOnServerRemembersCommittedUidlsWithTheirSizes)
{
    std::string dirPath = root_ + "/uidl";
    fs::create_directories(dirPath);
    posix::UniqueFd dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    {
        UidlStore uidls;
        ASSERT_TRUE(uidls.Load(dir.Get(), "pop.example", "alice"));
        auto d = Open(&uidls);
        EXPECT_FALSE(d->Known("u1", 3));
        ASSERT_TRUE(Deliver(*d, "u1", "one"));
        ASSERT_TRUE(Deliver(*d, "u2", "two"));
        ASSERT_TRUE(d->Commit());
        ASSERT_TRUE(Deliver(*d, "u3", "three"));  // not committed: not remembered
    }
    UidlStore uidls;
    ASSERT_TRUE(uidls.Load(dir.Get(), "pop.example", "alice"));
    EXPECT_TRUE(uidls.Contains("u1", 3));
    EXPECT_FALSE(uidls.Contains("u1", 99)) << "a UIDL given again to a new message of another size";
    EXPECT_TRUE(uidls.Contains("u2", 3));
    EXPECT_FALSE(uidls.Contains("u3", 5));
    UidlStore bob;
    ASSERT_TRUE(bob.Load(dir.Get(), "pop.example", "bob"));
    EXPECT_EQ(bob.Size(), 0u);

    uidls.MarkSeen("u2");  // u1 was deleted on the server
    uidls.Prune();
    ASSERT_TRUE(uidls.Save());
    UidlStore again;
    ASSERT_TRUE(again.Load(dir.Get(), "pop.example", "alice"));
    EXPECT_FALSE(again.Contains("u1", 3));
    EXPECT_TRUE(again.Contains("u2", 3));

    // A list written before sizes were kept still counts.
    std::string name = Names(dirPath).at(0);
    std::ofstream(dirPath + "/" + name, std::ios::app) << mail::pop3::EncodeHex("old") << "\n";
    UidlStore older;
    ASSERT_TRUE(older.Load(dir.Get(), "pop.example", "alice"));
    EXPECT_TRUE(older.Contains("old", 1234));

    // Delivered ones keep their first-seen time and bytes' hash across a
    // save; a baseline's are never Expired().
    mail::daemon::ContentHash hash{};
    hash[0] = 0xab;
    older.Add("hashed", 5, hash, 1000);
    older.AddBaseline("based", 6, 1000);
    ASSERT_TRUE(older.Save());
    UidlStore reread;
    ASSERT_TRUE(reread.Load(dir.Get(), "pop.example", "alice", 5000));
    EXPECT_TRUE(reread.Expired("hashed", 1, 1000 + 86400));
    EXPECT_FALSE(reread.Expired("hashed", 2, 1000 + 86400));
    EXPECT_FALSE(reread.Expired("based", 1, 1000 + 86400));
    // The line without a time got the time of its first load (`older`).
    EXPECT_FALSE(reread.Expired("old", 1, std::time(nullptr))) << "an old line counts from its load";
    EXPECT_TRUE(reread.Expired("old", 1, std::time(nullptr) + 86400));
    EXPECT_EQ(reread.FindContent(hash), std::optional<std::time_t>(1000));
    EXPECT_TRUE(reread.Contains("based", 6));

    std::ofstream(dirPath + "/" + name, std::ios::app) << "zz-not-hex\n";
    UidlStore damaged;
    EXPECT_FALSE(damaged.Load(dir.Get(), "pop.example", "alice"));
    EXPECT_FALSE(damaged.Save()) << "a damaged list must not be overwritten with nothing";
}

}  // namespace

namespace {

// The list's table through growth and a prune: every UIDL found where it
// was put, in order, none that was dropped.
TEST(UidlTable, FindsEveryUidlInOrderThroughGrowthAndRetain)
{
    mail::daemon::UidlTable table;
    bool added = false;
    for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(table.Insert("uidl-" + std::to_string(i), &added), static_cast<size_t>(i));
        ASSERT_TRUE(added);
        table.At(static_cast<size_t>(i)).size = i;
    }
    EXPECT_EQ(table.Insert("uidl-17", &added), 17u);
    EXPECT_FALSE(added);
    table.Retain([](const mail::daemon::UidlRecord& r) { return r.size % 3 == 0; });
    ASSERT_EQ(table.Size(), 1667u);
    for (int i = 0; i < 5000; ++i) {
        const size_t found = table.Find("uidl-" + std::to_string(i));
        if (i % 3 != 0) {
            EXPECT_EQ(found, mail::daemon::UidlTable::npos) << i;
            continue;
        }
        ASSERT_EQ(found, static_cast<size_t>(i / 3)) << i;
        EXPECT_EQ(table.Uidl(found), "uidl-" + std::to_string(i));
        EXPECT_EQ(table.At(found).size, i);
    }
    EXPECT_EQ(table.Find(""), mail::daemon::UidlTable::npos);
}

}  // namespace
