// The move step out of the platform inbox into the destinations of our own
// process: what real readers (Python's mailbox module, neomutt) find there
// is byte for byte what the inbox held, only the checked mailbox's files
// move, and what stays is told with its reason.
#include "MoveFixture.h"

namespace movetest {
namespace {

TEST_F(MoveStep, AMaildirHoldsEachMessageAsTheInboxHadIt)
{
    for (const std::string& m : Tricky())
        Place(m);
    const std::string other = Place("Subject: not ours\n\nx\n", kOtherKey);
    const auto result = MoveTo("Mail/box/");
    EXPECT_EQ(result.moved, static_cast<int32>(Tricky().size())) << result.reason;
    EXPECT_EQ(result.stayed, 0);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(Inbox()))
        left.insert(e.path().filename().string());
    EXPECT_EQ(left, std::set<std::string>{other}) << "another mailbox's file stays";

    const fs::path box = fWork / "Mail/box";
    std::multiset<std::string> expected;
    for (const std::string& m : Tricky())
        expected.insert(Hex(m));
    std::multiset<std::string> found;
    for (const auto& [hex, sender] : Read("maildir", box))
        found.insert(hex);
    EXPECT_EQ(found, expected);
    for (const auto& e : fs::directory_iterator(box / "new")) {
        const std::string name = e.path().filename().string();
        struct stat st {};
        ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        // seconds.M<microseconds>P<pid>Q<n>.<host>
        EXPECT_NE(name.find(".M"), std::string::npos) << name;
        EXPECT_NE(name.find("P" + std::to_string(::getpid()) + "Q"), std::string::npos) << name;
        EXPECT_EQ(name.find(':'), std::string::npos) << name;
    }
    EXPECT_TRUE(fs::is_empty(box / "tmp"));
    EXPECT_EQ(fs::status(box).permissions(), fs::perms::owner_all);
    if (!HasNeomutt())
        GTEST_SKIP() << "neomutt is not installed";
    EXPECT_EQ(NeomuttSubjects(box), Subjects(Tricky()));
}

TEST_F(MoveStep, AnMboxGetsMboxrdThatReadersSplitAsTheInboxHadIt)
{
    const fs::path mbox = fWork / "mbox";
    const std::string before = "From old@example.org Thu Jan  1 00:00:00 2026\nSubject: old\n\nkept\n";
    WriteFile(mbox, before);
    for (const std::string& m : Tricky())
        Place(m);
    const auto result = MoveTo("mbox");
    EXPECT_EQ(result.moved, static_cast<int32>(Tricky().size())) << result.reason;
    EXPECT_TRUE(fs::is_empty(Inbox()));
    EXPECT_FALSE(fs::exists(fWork / "mbox.lock"));

    std::multimap<std::string, std::string> expected{{Hex("Subject: old\n\nkept\n"), "old@example.org"}};
    for (const std::string& m : Tricky()) {
        // An mbox cannot tell a message without its final newline.
        const std::string held = m.back() == '\n' ? m : m + "\n";
        expected.emplace(Hex(held), m.find("Return-Path") == 0 ? "bob@example.org" : "MAILER-DAEMON");
    }
    const auto found = Read("mbox", mbox);
    EXPECT_EQ(found, expected);
    const std::string text = ReadFile(mbox);
    EXPECT_EQ(text.substr(0, before.size()), before);
    EXPECT_NE(text.find("\n>From the start\n>>From quoted\n>>>From deeper\nFrom\n"), std::string::npos);
    if (!HasNeomutt())
        GTEST_SKIP() << "neomutt is not installed";
    std::vector<std::string> all = Tricky();
    all.push_back("Subject: old\n");
    EXPECT_EQ(NeomuttSubjects(mbox), Subjects(all));
}

// An mbox that another program holds locked takes nothing and loses
// nothing: the files stay for the next check.
TEST_F(MoveStep, ALockedMboxLeavesTheFilesInTheInbox)
{
    const fs::path mbox = fWork / "mbox";
    WriteFile(mbox, "");
    WriteFile(fWork / "mbox.lock", "");
    const std::string name = Place(Tricky()[0]);
    std::vector<std::string> stayed;
    mail::deliver::MoveRequest request{kKey, "mbox", fWork.Path(), "t@example.org", {}};
    request.options.timeout = std::chrono::seconds(1);
    const auto result = mail::deliver::MoveMailbox(request, [&](const std::string& n, const char* why) {
        if (why != nullptr)
            stayed.push_back(n + ": " + why);
    });
    EXPECT_EQ(result.moved, 0);
    EXPECT_EQ(result.stayed, 1);
    ASSERT_EQ(stayed.size(), 1u);
    EXPECT_NE(stayed[0].find(name + ": the mbox is locked by another program"), std::string::npos)
        << stayed[0];
    EXPECT_TRUE(fs::exists(Inbox() / name));
    EXPECT_EQ(ReadFile(mbox), "");
    fs::remove(fWork / "mbox.lock");
    EXPECT_EQ(MoveTo("mbox").moved, 1);
    EXPECT_EQ(Read("mbox", mbox).size(), 1u);
}

// The kinds that run outside our process go through the same move: an MDA
// that takes each message empties the inbox, one that refuses leaves every
// file there with its words.
TEST_F(MoveStep, AnMdaGetsEachMessageThroughTheSameMove)
{
    std::multiset<std::string> sent;
    for (int i = 0; i < 3; ++i) {
        const std::string m = "Subject: " + std::to_string(i) + "\n\nbody\n";
        Place(m);
        sent.insert(m);
    }
    std::vector<std::string> stayed;
    const auto refused = MoveTo("|echo no room >&2; exit 75", &stayed);
    EXPECT_EQ(refused.moved, 0);
    EXPECT_EQ(refused.stayed, 3);
    EXPECT_EQ(stayed.size(), 3u);
    EXPECT_EQ(std::distance(fs::directory_iterator(Inbox()), fs::directory_iterator()), 3);

    fs::create_directories(fWork / "mda");
    const auto taken = MoveTo("|cat > \"$(mktemp -p '" + (fWork / "mda").string() + "')\"");
    EXPECT_EQ(taken.moved, 3) << taken.reason;
    EXPECT_TRUE(fs::is_empty(Inbox()));
    std::multiset<std::string> got;
    for (const auto& e : fs::directory_iterator(fWork / "mda"))
        got.insert(ReadFile(e.path()));
    EXPECT_EQ(got, sent);
}

// What --pending reports: the mailbox's files that wait, where they were
// meant to go and why they stayed; files no record lists count apart.
TEST_F(MoveStep, PendingMailSaysWhereAndWhy)
{
    WriteFile(fWork / "blocked", "");
    ::chmod((fWork / "blocked").c_str(), 0600);
    Place(Tricky()[0]);
    Place(Tricky()[1]);
    Place(Tricky()[2], kOtherKey);
    WriteFile(Inbox() / "stray", "x");
    std::vector<std::string> stayed;
    const auto result = MoveTo("blocked/sub", &stayed);
    EXPECT_EQ(result.stayed, 2);
    EXPECT_EQ(result.reason, "not a directory");
    EXPECT_TRUE(mail::deliver::HasPending(kKey));
    int32 unclaimed = 0;
    const auto pending = mail::deliver::PendingMail(&unclaimed);
    EXPECT_EQ(unclaimed, 1);
    ASSERT_EQ(pending.size(), 2u);
    std::map<std::string, mail::deliver::PendingMailbox> byKey;
    for (const auto& p : pending)
        byKey[p.mailbox] = p;
    EXPECT_EQ(byKey[kKey].files, 2);
    EXPECT_EQ(byKey[kKey].account, "t@example.org");
    EXPECT_EQ(byKey[kKey].destination, "blocked/sub");
    EXPECT_EQ(byKey[kKey].why, "not a directory");
    EXPECT_EQ(byKey[kOtherKey].files, 1);
    EXPECT_NE(byKey[kOtherKey].why.find("not moved yet"), std::string::npos);

    fs::remove(fWork / "blocked");
    EXPECT_EQ(MoveTo("blocked/sub").moved, 2);
    EXPECT_FALSE(mail::deliver::HasPending(kKey));
    EXPECT_EQ(mail::deliver::PendingMail(&unclaimed).size(), 1u);
}

}  // namespace
}  // namespace movetest
