// What stays on the server: the real daemon and mailcheck against a private
// Dovecot (keep_days, skip_larger_than, a baseline, a renumbered mailbox)
// and against a server with providers' rules (a listing of 250 per session,
// LOGIN-DELAY, UIDL refused once).

#include "DaemonHarness.h"

#include <mail/MailKit.h>

#include <MailboxPop3Server.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mailtest::MailcheckRun;

// Checks which messages a check fetches, leaves or deletes on the server, and what is remembered
// between checks. A test writes its settings first, which also starts the daemon, then puts
// messages on a server, runs mailcheck and compares its words with the server's mailbox, the inbox
// and the saved UIDL list. Some tests edit that list between two checks to stand for time gone by,
// an older format or damage. KeepDovecot shares one Dovecot over its tests and uses new users to
// keep them apart, while the KeepRules tests each build a scripted server.
constexpr auto kDeadline = 60s;

// Holds one private root and one daemon per test, since googletest builds a fixture object for
// each. The server pointer is static and stays null outside KeepDovecot; WriteSettings goes by
// that to decide which host sections to write.
class KeepBase : public ::testing::Test {
protected:
    // Settings with `daemonKeys`, `hostKeys` in the Dovecot's section, and a
    // plain section (with `hostKeys`) for a scripted server's port.
    void WriteSettings(const std::string& daemonKeys, const std::string& hostKeys, uint16_t plainPort = 0)
    {
        // Keys belong to the section above them, so daemonKeys must come before the first [host]
        // header.
        std::string text = "[daemon]\nautostart = no\ntimeout_seconds = 10\n" + daemonKeys + "\n";
        if (server_ != nullptr)
            text += "[host 127.0.0.1:" + std::to_string(server_->Pop3sPort()) +
                    "]\ntls = implicit\nca_file = " + server_->CaFile() + "\n" + hostKeys + "\n";
        if (plainPort != 0)
            text += "[host 127.0.0.1:" + std::to_string(plainPort) +
                    "]\ntls = none\nallow_plaintext_password = yes\n" + hostKeys + "\n";
        env_->WriteDaemonSettings(text);
        ASSERT_TRUE(daemon_->Start(env_->Root() + "/daemon.log"));
    }
    static std::string Host(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }
    std::string NewUser()
    {
        // The counter is static, so no two tests get the same mailbox on the shared Dovecot:
        // keep1, keep2 and so on.
        std::string user = "keep" + std::to_string(++serial_);
        server_->AddUser(user, "pw");
        return user;
    }
    // A message of about `bytes` bytes, told apart by `tag`.
    static std::string Message(const std::string& tag, size_t bytes = 10)
    {
        // Comes to 32 bytes plus the tag and the body, so "small" with the default 10 gives 47.
        // The same tag and size give the same bytes, which the comparisons of inbox contents and
        // the renumbering test rely on.
        return "From: a@example.org\nSubject: " + tag + "\n\n" + std::string(bytes, 'x') + "\n";
    }
    // `mailcheck USER HOST` (or with `extra` first); its output and exit status.
    std::string Mailcheck(const std::string& user, uint16_t port, int* status,
                          const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = extra;
        args.push_back(user);
        args.push_back(Host(port));
        MailcheckRun run(args, "pw\n");
        *status = run.Wait(kDeadline);
        return run.Output() + run.Errors();
    }
    fs::path UidlFile() const
    {
        // With the error code given, a missing directory yields an empty range instead of an
        // exception, and the empty path is returned. Otherwise the first entry is taken, so a test
        // may have one list in its root.
        std::error_code missing;  // no list saved yet
        for (const auto& entry :
             fs::directory_iterator(env_->Root() + "/home/config/settings/Mail/uidl", missing))
            return entry.path();
        return {};
    }
    std::vector<std::string> UidlLines() const
    {
        std::vector<std::string> lines;
        // An empty path does not open, so a list not saved yet reads as no lines.
        std::ifstream in(UidlFile());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    void WriteUidlLines(const std::vector<std::string>& lines) const
    {
        // Needs a list saved by an earlier check, because the file's name is taken from the
        // directory.
        std::ofstream out(UidlFile(), std::ios::trunc);
        for (const std::string& line : lines)
            out << line << "\n";
    }
    size_t InboxFiles() const { return mailtest::CountEntries(env_->Inbox()); }
    std::string Log() const { return mailtest::ReadFile(env_->Root() + "/daemon.log"); }

    static inline fixture::Dovecot* server_ = nullptr;
    static inline int serial_ = 0;
    // A fresh root and daemon, the old ones gone first.
    void Renew()
    {
        daemon_.reset();
        env_.reset();
        env_ = std::make_unique<mailtest::PlatformEnv>();
        daemon_ = std::make_unique<mailtest::DaemonProcess>();
    }

    // Declared before daemon_ and so destroyed after it: the root outlasts the daemon object, the
    // same order as in Renew().
    std::unique_ptr<mailtest::PlatformEnv> env_ = std::make_unique<mailtest::PlatformEnv>();
    std::unique_ptr<mailtest::DaemonProcess> daemon_ = std::make_unique<mailtest::DaemonProcess>();
};

// Dovecot's UIDL is the file's name: a mailbox moved to new files is
// renumbered, message for message.
class KeepDovecot : public KeepBase {
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        fixture::DovecotOptions options;
        options.uidlFormat = "%f";
        server_ = fixture::Dovecot::Start(&error, options).release();
        ASSERT_NE(server_, nullptr) << error;
    }
    static void TearDownTestSuite()
    {
        delete server_;
        // Back to null, or WriteSettings in a later suite would name a server that is gone.
        server_ = nullptr;
    }
    // Stops a test here if Dovecot did not start, before anything uses the null pointer.
    void SetUp() override { ASSERT_NE(server_, nullptr); }
};

TEST_F(KeepDovecot, KeepDaysDeletesWhatWasFirstFetchedThatLongAgoAndOldListsCountFromNow)
{
    const std::string user = NewUser();
    WriteSettings("", "keep_days = 7");  // alone, it keeps mail on the server
    server_->PutMessage(user, Message("old"));
    server_->PutMessage(user, Message("young"));
    int status = -1;
    // The newline right after the number matters: mailcheck puts its remarks after a semicolon on
    // that line, so this also says that there was none.
    EXPECT_NE(Mailcheck(user, server_->Pop3sPort(), &status).find("count=2\n"), std::string::npos);
    ASSERT_EQ(server_->MessageCount(user), 2u) << "kept for 7 days";

    // A list of an older version (UIDL and size) reads as first seen now.
    std::vector<std::string> lines = UidlLines();
    ASSERT_EQ(lines.size(), 2u);
    // A saved line is UIDL, size, time first seen and hash, parted by spaces. Cutting at the
    // second space turns "A 47 5000 h" into "A 47".
    std::vector<std::string> older;
    for (const std::string& line : lines)
        older.push_back(line.substr(0, line.find(' ', line.find(' ') + 1)));
    WriteUidlLines(older);
    EXPECT_NE(Mailcheck(user, server_->Pop3sPort(), &status).find("count=0\n"), std::string::npos);
    // Had the missing time been taken as zero, both messages would count as long overdue and be
    // deleted here.
    EXPECT_EQ(server_->MessageCount(user), 2u);

    // Back-dated by 8 days, one is deleted at the next check, not fetched again.
    lines = UidlLines();
    // Read again because the check has written the list back with all four fields, which the split
    // below needs.
    ASSERT_EQ(lines.size(), 2u);
    std::istringstream fields(lines[0]);
    std::string uidl, size, seen, hash;
    fields >> uidl >> size >> seen >> hash;
    ASSERT_FALSE(hash.empty()) << lines[0];
    // Eight days are 691200 seconds, one day past the limit of 604800. The other fields stay, so
    // the line still stands for the same message.
    lines[0] = uidl + " " + size + " " + std::to_string(std::time(nullptr) - 8 * 86400) + " " + hash;
    WriteUidlLines(lines);
    const std::string out = Mailcheck(user, server_->Pop3sPort(), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("count=0; 1 deleted on the server after 7 days"), std::string::npos) << out;
    EXPECT_EQ(server_->MessageCount(user), 1u);
    EXPECT_EQ(InboxFiles(), 2u);
    // Forgotten once the server no longer lists it.
    EXPECT_NE(Mailcheck(user, server_->Pop3sPort(), &status).find("count=0\n"), std::string::npos);
    EXPECT_EQ(UidlLines().size(), 1u);
}

TEST_F(KeepDovecot, SkipLargerThanLeavesLargeMessagesOnTheServerAndSaysSo)
{
    const std::string user = NewUser();
    WriteSettings("", "skip_larger_than = 1k");  // messages are deleted otherwise
    server_->PutMessage(user, Message("small"));
    server_->PutMessage(user, Message("large 1", 2000));
    server_->PutMessage(user, Message("large 2", 3000));
    int status = -1;
    const std::string out = Mailcheck(user, server_->Pop3sPort(), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("count=1; 2 left on the server (larger than 1 KiB)"), std::string::npos) << out;
    // These are the two large ones, 2039 and 3039 bytes against a limit of 1024. The small one has
    // 47; it was fetched and, with no key to keep it, deleted.
    EXPECT_EQ(server_->MessageCount(user), 2u);
    EXPECT_EQ(mailtest::InboxContents(env_->Inbox()), std::multiset<std::string>{Message("small")});
}

TEST_F(KeepDovecot, ABaselineRemembersWhatIsThereAndFetchesOnlyWhatComesAfter)
{
    const std::string user = NewUser();
    WriteSettings("keep_on_server = yes", "");
    for (int i = 0; i < 3; ++i)
        server_->PutMessage(user, Message("before " + std::to_string(i)));
    int status = -1;
    std::string out = Mailcheck(user, server_->Pop3sPort(), &status, {"--baseline"});
    EXPECT_EQ(status, 0) << out;
    // Compared whole, so an extra remark or anything on the error stream fails too.
    EXPECT_EQ(out, "0x00000000 3 on the server remembered as fetched, none downloaded\n");
    EXPECT_EQ(InboxFiles(), 0u);
    server_->PutMessage(user, Message("after"));
    out = Mailcheck(user, server_->Pop3sPort(), &status);
    EXPECT_NE(out.find("count=1\n"), std::string::npos) << out;
    EXPECT_EQ(mailtest::InboxContents(env_->Inbox()), std::multiset<std::string>{Message("after")});
    EXPECT_EQ(server_->MessageCount(user), 4u);
}

TEST_F(KeepDovecot, ARenumberedMailboxIsToldAndItsMessagesAreNotDeliveredAgain)
{
    // skip_duplicates = no brings the old behaviour back: every message again.
    for (bool skip : {true, false}) {
        SCOPED_TRACE(skip ? "skip_duplicates = yes" : "skip_duplicates = no");
        // Each pass needs its own settings and an empty UIDL list, but the fixture is built once
        // for both. The Dovecot is not renewed, hence the new user as well.
        Renew();
        const std::string user = NewUser();
        WriteSettings("keep_on_server = yes", skip ? "" : "skip_duplicates = no");
        for (int i = 0; i < 4; ++i)
            server_->PutMessage(user, Message("m" + std::to_string(i)));
        int status = -1;
        ASSERT_NE(Mailcheck(user, server_->Pop3sPort(), &status).find("count=4\n"), std::string::npos);
        // The provider moves the mailbox: the same bytes under new UIDLs, one new.
        server_->ResetMailbox(user);
        for (int i = 0; i < 4; ++i)
            server_->PutMessage(user, Message("m" + std::to_string(i)));
        server_->PutMessage(user, Message("new"));
        const std::string out = Mailcheck(user, server_->Pop3sPort(), &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("the server renumbered its messages (4 remembered UIDLs are gone)"),
                  std::string::npos)
            << out;
        EXPECT_NE(Log().find("the server renumbered its messages"), std::string::npos);
        // Five messages are listed under unknown UIDLs. With skipping, four match bytes already
        // delivered and one is new, so the inbox goes from 4 to 5; without it all five count.
        if (skip) {
            EXPECT_NE(out.find("count=1;"), std::string::npos) << out;
            EXPECT_NE(out.find("4 already delivered (same bytes), not again"), std::string::npos) << out;
            EXPECT_EQ(InboxFiles(), 5u);
        } else {
            EXPECT_NE(out.find("count=5;"), std::string::npos) << out;
        }
        // Remembered now under the new UIDLs: nothing comes a third time.
        ASSERT_NE(Mailcheck(user, server_->Pop3sPort(), &status).find("count=0\n"), std::string::npos);
    }
}

// ---- Providers' rules, from a server that keeps its mailbox across sessions.

class KeepRules : public KeepBase {};

TEST_F(KeepRules, ACheckComesBackUntilAListingOfAtMost250BringsNothingNew)
{
    testsupport::MailboxPop3Server gmail({250, true, 0, {}, {}});
    for (int i = 0; i < 600; ++i)
        gmail.Put("GmailId" + std::to_string(i), Message("g" + std::to_string(i)));
    WriteSettings("", "keep_on_server = yes", gmail.Port());
    int status = -1;
    const std::string out = Mailcheck("alice", gmail.Port(), &status);
    EXPECT_EQ(status, 0) << out;
    // mailcheck tells the sessions that brought something, while the server's own count below
    // includes the last, empty one.
    EXPECT_NE(out.find("count=600; listed in 3 sessions"), std::string::npos) << out;
    EXPECT_EQ(gmail.Sessions(), 4) << "250, 250, 100, then an empty listing";
    EXPECT_EQ(InboxFiles(), 600u);
    EXPECT_EQ(gmail.Retrieved(), 600u);
}

TEST_F(KeepRules, AMailboxWhoseLoginDelayHasNotPassedIsNotCheckedAndThatIsNoFailure)
{
    // The 300 is the login delay in seconds, told to the user as 5 min. The first check may sign
    // in and starts the delay.
    testsupport::MailboxPop3Server server({0, false, 300, {}, {}});
    server.Put("a", Message("a"));
    WriteSettings("", "", server.Port());
    int status = -1;
    ASSERT_NE(Mailcheck("alice", server.Port(), &status).find("count=1\n"), std::string::npos);

    mailtest::ScratchDir dir{"accounts"};
    const std::string accounts = dir.Path() + "/corvane.dat";
    // One entry: name, user, password, host and an empty line. The temporary stream closes at the
    // end of the statement, so the entry is written out before mailcheck reads it.
    std::ofstream(accounts) << "work\nalice\npw\n" << Host(server.Port()) << "\n\n";
    fs::permissions(accounts, fs::perms::owner_read | fs::perms::owner_write);
    MailcheckRun all({"--all", accounts}, "");
    EXPECT_EQ(all.Wait(kDeadline), 0) << all.Output() << all.Errors();
    EXPECT_NE(all.Output().find("work: not yet: the server allows a check every 5 min, next at "),
              std::string::npos)
        << all.Output();
    EXPECT_EQ(server.Sessions(), 1) << "the server was not asked";
    // The kit's caller (the window) gets the same words.
    ASSERT_TRUE(mailtest::SaveAccount("alice", "pw", Host(server.Port())));
    int32 count = -1;
    EXPECT_EQ(check_for_mail(&count), B_MAIL_LOGIN_DELAY);
    EXPECT_EQ(
        std::string(mail_last_check_reason()).rfind("not yet: the server allows a check every 5 min", 0), 0u);
}

// Sessions count from 1: the first fetches both messages, the second and third give no UIDLs, the
// fourth lists them again. Without UIDLs new mail cannot be told from fetched mail, so a download
// would bring both a second time.
TEST_F(KeepRules, ASessionWithoutUidlsFetchesNothingAndForgetsNothing)
{
    // Refused once, then missing from CAPA once.
    testsupport::MailboxPop3Server server({0, false, 0, {2}, {3}});
    server.Put("u1", Message("one"));
    server.Put("u2", Message("two"));
    WriteSettings("", "keep_on_server = yes", server.Port());
    int status = -1;
    ASSERT_NE(Mailcheck("alice", server.Port(), &status).find("count=2\n"), std::string::npos);
    for (int session = 2; session <= 3; ++session) {
        const std::string out = Mailcheck("alice", server.Port(), &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("count=0; the server gave no UIDLs this time"), std::string::npos) << out;
    }
    // Shows that the two sessions left the list alone: had it been emptied, both messages would be
    // fetched again here.
    EXPECT_NE(Mailcheck("alice", server.Port(), &status).find("count=0\n"), std::string::npos);
    EXPECT_EQ(InboxFiles(), 2u);
    EXPECT_EQ(server.Retrieved(), 2u);
    EXPECT_EQ(server.Left(), 2u);
}

}  // namespace

namespace {

TEST_F(KeepRules, ADamagedListFetchesNothingAndStaysAsItWas)
{
    testsupport::MailboxPop3Server server({0, false, 0, {}, {}});
    server.Put("u1", Message("one"));
    WriteSettings("", "keep_on_server = yes", server.Port());
    int status = -1;
    ASSERT_NE(Mailcheck("alice", server.Port(), &status).find("count=1\n"), std::string::npos);
    WriteUidlLines({"not a list"});
    // Put after the damage, so that there is something new to fetch; it has to stay untouched as
    // well.
    server.Put("u2", Message("two"));
    const std::string out = Mailcheck("alice", server.Port(), &status);
    EXPECT_NE(out.find("0x80008007"), std::string::npos) << out;
    EXPECT_NE(out.find("the list of fetched messages is unusable"), std::string::npos) << out;
    EXPECT_EQ(server.Retrieved(), 1u) << "without the list every message would come again";
    // Not replaced by a fresh list, which would pass for a mailbox with nothing fetched yet.
    EXPECT_EQ(UidlLines(), std::vector<std::string>{"not a list"});
    EXPECT_EQ(server.Left(), 2u);
}

}  // namespace

namespace {

TEST_F(KeepRules, AMessageThatCameWithAnotherSizeIsFetchedAgainNextTime)
{
    // The first session hands each message out with the other's bytes.
    testsupport::MailboxPop3Server server({0, false, 0, {}, {}});
    // Session 1 alone swaps: the message under u1 has 45 bytes but 4035 come, and u2 the other way
    // round.
    server.SwapBodiesIn(1);
    server.Put("u1", Message("one"));
    server.Put("u2", Message("two", 4000));
    WriteSettings("", "keep_on_server = yes", server.Port());
    int status = -1;
    std::string out = Mailcheck("alice", server.Port(), &status);
    EXPECT_NE(out.find("count=2"), std::string::npos) << out;
    EXPECT_NE(Log().find("it is stored, and kept on the server"), std::string::npos) << Log();
    EXPECT_TRUE(UidlLines().empty()) << "neither UIDL names the bytes that came under it";
    out = Mailcheck("alice", server.Port(), &status);
    EXPECT_NE(out.find("count=2\n"), std::string::npos) << out;
    EXPECT_EQ(server.Retrieved(), 4u);
    EXPECT_EQ(UidlLines().size(), 2u);
    // The second session brings bytes that the first had already stored, under the other UIDL, yet
    // they are not held back as duplicates: 2 + 2 files.
    EXPECT_EQ(InboxFiles(), 4u) << "the real messages get their own files";
    EXPECT_NE(Mailcheck("alice", server.Port(), &status).find("count=0\n"), std::string::npos);
    EXPECT_EQ(server.Left(), 2u);
}

}  // namespace
