// No message lost, none mixed up: the real daemon against servers that
// reuse or share UIDLs, slow servers, concurrent callers, callers of other
// roots, and checks that end half-way.

#include "DaemonHarness.h"

#include <mail/DaemonProtocol.h>
#include <mail/MailKit.h>

#include <FakePop3Server.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using mailtest::DaemonProcess;
using mailtest::MailcheckRun;
using mailtest::PlatformEnv;
using testsupport::Close;
using testsupport::Expect;
using testsupport::FakePop3Server;
using testsupport::LoginSteps;
using testsupport::Send;
using testsupport::Stall;
using testsupport::Step;

// Upper bound for the long waits on child processes, protocol frames and polling loops. A hang
// then fails the test instead of blocking the run, and a passing test does not wait this long.
constexpr auto kDeadline = 30s;

// One private Dovecot per suite, with the suite's UIDL format.
class IntegrityBase : public ::testing::Test {
protected:
    // Returns a raw owning pointer, because it is kept in a static member that TearDownTestSuite
    // deletes. A failed start is recorded with EXPECT, since ASSERT cannot be used in a function
    // that returns a value, and yields null. The suites therefore check server_ before they use
    // it.
    static fixture::Dovecot* StartServer(const char* uidlFormat)
    {
        std::string error;
        fixture::DovecotOptions options;
        options.uidlFormat = uidlFormat;
        fixture::Dovecot* server = fixture::Dovecot::Start(&error, options).release();
        EXPECT_NE(server, nullptr) << error;
        return server;
    }

    // Settings trusting the Dovecot's certificate, a plain section for each
    // scripted server port, and `daemonKeys`.
    void WriteSettings(const fixture::Dovecot& server, const std::string& daemonKeys = "",
                       const std::vector<uint16_t>& plainPorts = {}, int timeoutSeconds = 5) const
    {
        // daemonKeys must come before the first [host] heading, or its keys would belong to a host
        // section and not to [daemon]. The tests start the daemon themselves, so autostart is off;
        // EachRootHasItsOwnDaemonAndInbox relies on that to see the "not started" result.
        std::string text = "[daemon]\nautostart = no\ntimeout_seconds = " + std::to_string(timeoutSeconds) +
                           "\n" + daemonKeys + "\n" +
                           "[host 127.0.0.1:" + std::to_string(server.Pop3sPort()) +
                           "]\ntls = implicit\nca_file = " + server.CaFile() + "\n";
        // The scripted servers speak no TLS, so each port needs its own section that permits a
        // plain connection and a password sent over it.
        for (uint16_t port : plainPorts)
            text +=
                "[host 127.0.0.1:" + std::to_string(port) + "]\ntls = none\nallow_plaintext_password = yes\n";
        env_.WriteDaemonSettings(text);
    }
    // The same address:port spelling as the [host ...] headings in WriteSettings, so an account's
    // host and its settings section agree.
    static std::string Host(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }
    std::string Log() const { return env_.Root() + "/daemon.log"; }

    // Stores n messages and returns their exact texts for comparison with the inbox. The running
    // serial_ keeps the texts distinct even across users and calls in one test, so a set of them
    // loses none. The body has id % 7 + 1 letters: id 1 gives two, id 6 gives seven, id 7 gives
    // one, so neighbouring messages differ in size too.
    std::set<std::string> Put(fixture::Dovecot& server, const std::string& user, int n)
    {
        std::set<std::string> bodies;
        for (int i = 0; i < n; ++i) {
            const int id = ++serial_;
            std::string m = "From: a@example.org\nSubject: " + user + " " + std::to_string(id) + "\n\n" +
                            std::string(static_cast<size_t>(id % 7 + 1), 'x') + "\n";
            server.PutMessage(user, m);
            bodies.insert(m);
        }
        return bodies;
    }
    // A set hides a message that was delivered twice. Tests that must rule out duplicates compare
    // InboxFiles() with the expected number as well.
    std::set<std::string> Inbox() const
    {
        auto all = mailtest::InboxContents(env_.Inbox());
        return std::set<std::string>(all.begin(), all.end());
    }
    size_t InboxFiles() const { return mailtest::CountEntries(env_.Inbox()); }

    // Declared before daemon_ and therefore destroyed after it, so the environment object outlives
    // the daemon object that works in its root.
    PlatformEnv env_;
    DaemonProcess daemon_;
    // Starts at 0 for each test, because gtest builds a new fixture object per test. Message texts
    // are thus unique within a test, not across the suite.
    int serial_ = 0;
};

// ---- Servers that give several messages one UIDL, or reuse one.

class SharedUidls : public IntegrityBase {
protected:
    // In Dovecot's format %v is the mailbox's UIDVALIDITY, which is the same for all its messages,
    // so the UIDL tells none of them apart.
    static void SetUpTestSuite() { server_ = StartServer("%v"); }
    static void TearDownTestSuite() { delete server_; }
    static inline fixture::Dovecot* server_ = nullptr;
};

// Three messages share one UIDL. If the daemon took the UIDL for a message's identity, it would
// deliver one and drop or overwrite the other two. The test therefore checks the reported count,
// the number of files, their contents, and that the server's mailbox was emptied.
TEST_F(SharedUidls, EveryMessageIsDeliveredThoughTheServerGivesThemOneUidl)
{
    ASSERT_NE(server_, nullptr);
    server_->AddUser("shared", "pw-shared");
    std::set<std::string> put = Put(*server_, "shared", 3);
    WriteSettings(*server_);
    ASSERT_TRUE(daemon_.Start(Log()));
    ASSERT_TRUE(mailtest::SaveAccount("shared", "pw-shared", Host(server_->Pop3sPort())));
    // Starts at -1 so that a call which leaves the count untouched cannot pass for a real result.
    int32 count = -1;
    ASSERT_EQ(check_for_mail(&count), B_OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(InboxFiles(), 3u);
    EXPECT_EQ(Inbox(), put);
    EXPECT_EQ(server_->MessageCount("shared"), 0u);
}

class ReusedUidls : public IntegrityBase {
protected:
    // %u is the message's UID alone, without UIDVALIDITY. A mailbox that is created anew starts
    // counting again and hands out UIDLs the daemon has already met.
    static void SetUpTestSuite() { server_ = StartServer("%u"); }
    static void TearDownTestSuite() { delete server_; }
    // The server lives as long as the suite, so each test takes a user of its own and begins with
    // an empty mailbox. The account is saved here because check_for_mail is given no account and
    // uses the saved one.
    void SetUp() override
    {
        ASSERT_NE(server_, nullptr);
        user_ = "reuse" + std::to_string(++users_);
        server_->AddUser(user_, "pw");
        ASSERT_TRUE(mailtest::SaveAccount(user_, "pw", Host(server_->Pop3sPort())));
    }
    static inline fixture::Dovecot* server_ = nullptr;
    // Static, unlike serial_: the server keeps its users between tests, so the numbering must go
    // on across fixture objects.
    static inline int users_ = 0;
    std::string user_;
};

TEST_F(ReusedUidls, ARecreatedMailboxsMessagesDoNotVanishIntoOldFiles)
{
    WriteSettings(*server_);
    ASSERT_TRUE(daemon_.Start(Log()));
    std::set<std::string> all = Put(*server_, user_, 2);
    int32 count = -1;
    ASSERT_EQ(check_for_mail(&count), B_OK);
    ASSERT_EQ(count, 2);
    // The files stay in the inbox (nothing moved them); the new mailbox
    // numbers its UIDLs from 1 again.
    server_->ResetMailbox(user_);
    // serial_ goes on from the first round, so these are messages 3 and 4 and their texts differ
    // from the old ones. That makes `all` hold four entries, and a new file that replaced an old
    // one would show up as a missing text.
    std::set<std::string> second = Put(*server_, user_, 2);
    all.insert(second.begin(), second.end());
    ASSERT_EQ(check_for_mail(&count), B_OK);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(InboxFiles(), 4u);
    EXPECT_EQ(Inbox(), all);
    EXPECT_EQ(server_->MessageCount(user_), 0u);
}

// With mail kept on the server, the daemon has to remember what it fetched. The second check shows
// that it does, and the third that this memory does not rest on the UIDL alone, which would make
// the new message look like one already fetched.
TEST_F(ReusedUidls, KeepOnServerFetchesANewMessageUnderAReusedUidl)
{
    WriteSettings(*server_, "keep_on_server = yes");
    ASSERT_TRUE(daemon_.Start(Log()));
    server_->PutMessage(user_, "Subject: first\n\nshort\n");
    int32 count = -1;
    ASSERT_EQ(check_for_mail(&count), B_OK);
    ASSERT_EQ(count, 1);
    ASSERT_EQ(check_for_mail(&count), B_OK);
    EXPECT_EQ(InboxFiles(), 1u) << "kept messages are fetched once";
    server_->ResetMailbox(user_);  // deleted elsewhere; the next message gets its UIDL
    server_->PutMessage(user_, "Subject: second\n\na longer body than the first\n");
    ASSERT_EQ(check_for_mail(&count), B_OK);
    // Both texts must be there: the first check's file is still in the inbox, and the second
    // message joins it although the two had the same UIDL.
    EXPECT_EQ(Inbox(), (std::set<std::string>{"Subject: first\n\nshort\n",
                                              "Subject: second\n\na longer body than the first\n"}));
}

// ---- Callers at the same time, roots, slow servers, checks that end half-way.

class Concurrency : public IntegrityBase {
protected:
    // UID and UIDVALIDITY together give distinct UIDLs within a mailbox and across a recreated
    // one, so UIDL clashes play no part in these tests.
    static void SetUpTestSuite() { server_ = StartServer("%08Xu%08Xv"); }
    static void TearDownTestSuite() { delete server_; }
    void SetUp() override { ASSERT_NE(server_, nullptr); }
    // The number is shared by all tags and lasts for the suite, so names do not repeat between
    // tests on the shared server. The password is "pw-" plus the full name, and callers rebuild it
    // from the returned name.
    std::string NewUser(const char* tag)
    {
        std::string user = tag + std::to_string(++users_);
        server_->AddUser(user, "pw-" + user);
        return user;
    }
    static inline fixture::Dovecot* server_ = nullptr;
    static inline int users_ = 0;
};

// Ten callers meet a limit of four checks, so some have to wait their turn. As they all overwrite
// the same saved account, a daemon that read the account from there and not from the request would
// check one mailbox twice and miss another.
TEST_F(Concurrency, CallersCheckingAtOnceEachGetTheirOwnAccount)
{
    constexpr int kCallers = 10;
    WriteSettings(*server_, "max_checks = 4");
    ASSERT_TRUE(daemon_.Start(Log()));
    std::vector<std::string> users;
    std::set<std::string> all;
    for (int i = 0; i < kCallers; ++i) {
        users.push_back(NewUser("many"));
        std::set<std::string> put = Put(*server_, users.back(), 3);
        all.insert(put.begin(), put.end());
    }
    // Each overwrites POP account 0 of the same root just before it asks.
    std::vector<std::unique_ptr<MailcheckRun>> runs;
    // All runs are created before the first is waited for; creating and waiting in one loop would
    // make the checks follow one another.
    for (const std::string& user : users)
        runs.push_back(std::make_unique<MailcheckRun>(user, Host(server_->Pop3sPort()), "pw-" + user));
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i]->Wait(kDeadline), 0) << users[i] << ": " << runs[i]->Output();
        // The whole output is compared. A caller that was told another's result, or a total over
        // several accounts, would not report exactly its own three messages.
        EXPECT_EQ(runs[i]->Output(), "0x00000000 Mail fetched count=3\n") << users[i];
        EXPECT_EQ(server_->MessageCount(users[i]), 0u) << users[i];
    }
    EXPECT_EQ(Inbox(), all);
    // Ten users with three messages each make 30 files; a larger number here would mean that a
    // message was delivered more than once, which the set comparison above cannot show.
    EXPECT_EQ(InboxFiles(), all.size());
}

// What a caller's check placed in the inbox, read by the names it was given.
std::set<std::string> ReadNamed(const std::string& inbox, const std::vector<std::string>& names)
{
    std::set<std::string> contents;
    for (const std::string& name : names)
        contents.insert(mailtest::ReadFile(inbox + "/" + name));
    return contents;
}

// Three threads of one process check accounts passed in the call, two of them for the same
// mailbox. Each must get its own status, count and file names, without the others' files and
// without touching the saved POP account 0.
TEST_F(Concurrency, ThreadsCheckingAccountsOfTheirOwnAreToldTheirOwnFilesOnly)
{
    WriteSettings(*server_);
    ASSERT_TRUE(daemon_.Start(Log()));
    // More files than one frame of names holds, beside a small mailbox and
    // another account's file that lies in the inbox already.
    const std::string big = NewUser("big"), small = NewUser("small");
    // Three full frames and seven names more, so the list needs at least four frames. A client
    // that stopped after one frame, or dropped the last and partly filled one, would return too
    // few names.
    std::set<std::string> bigMail = Put(*server_, big, 3 * mail::kFilesPerFrame + 7);
    std::set<std::string> smallMail = Put(*server_, small, 2);
    std::filesystem::create_directories(env_.Inbox());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // any check starts.
    std::ofstream(env_.Inbox() + "/someone-elses") << "not ours";
    // Saved as POP account 0 but used by none of the three callers; it is read back at the end to
    // show that they did not replace it.
    ASSERT_TRUE(mailtest::SaveAccount("zero", "pw-zero", Host(1)));

    struct Caller {
        std::string user, password;
        status_t status = B_ERROR;
        int32 count = -1;
        // Filled in beforehand so that a call which appends to the caller's list, or leaves it
        // alone on failure, is noticed.
        std::vector<std::string> files{"stale"};
    };
    // The second and third entries name the same mailbox, one with a wrong password. Files fetched
    // for the right one must not be reported to the other, whichever runs first.
    Caller callers[] = {{big, "pw-" + big}, {small, "pw-" + small}, {small, "wrong"}};
    std::vector<std::thread> threads;
    for (Caller& c : callers) {
        // The reference stays valid because the array outlives the threads, which are joined
        // below. Each thread writes to its own element, so no lock is needed.
        threads.emplace_back([&c] {
            mail_pop_account account = {};
            std::snprintf(account.pop_name, sizeof account.pop_name, "%s", c.user.c_str());
            std::snprintf(account.pop_password, sizeof account.pop_password, "%s", c.password.c_str());
            std::snprintf(account.pop_host, sizeof account.pop_host, "%s",
                          Host(server_->Pop3sPort()).c_str());
            c.status = check_for_mail_account(&account, &c.count, {}, &c.files);
        });
    }
    // The results may be read only after the joins, which also order the threads' writes before
    // the reads below.
    for (std::thread& t : threads)
        t.join();

    EXPECT_EQ(callers[0].status, B_OK);
    EXPECT_EQ(callers[0].count, static_cast<int32>(bigMail.size()));
    // The size is checked beside the contents because ReadNamed returns a set, in which a name
    // that was given twice would vanish.
    EXPECT_EQ(callers[0].files.size(), bigMail.size());
    EXPECT_EQ(ReadNamed(env_.Inbox(), callers[0].files), bigMail);
    // Whichever of the small mailbox's checks went first, the wrong
    // password's gets nothing.
    const Caller& right = callers[1];
    const Caller& wrong = callers[2];
    EXPECT_EQ(right.status, B_OK);
    EXPECT_EQ(ReadNamed(env_.Inbox(), right.files), smallMail);
    EXPECT_EQ(wrong.status, B_MAIL_WRONG_PASSWORD);
    EXPECT_EQ(wrong.count, 0);
    EXPECT_TRUE(wrong.files.empty());
    // The one extra file is "someone-elses", which must still be there and is not counted as
    // anyone's mail.
    EXPECT_EQ(InboxFiles(), bigMail.size() + smallMail.size() + 1);

    // POP account 0 is not what any of them checked.
    mail_pop_account zero = {};
    ASSERT_EQ(get_pop_account(&zero, 0), B_OK);
    EXPECT_STREQ(zero.pop_name, "zero");
    int32 count = -1;
    EXPECT_EQ(check_for_mail_account(nullptr, &count), B_BAD_VALUE);
}

// Two roots with a daemon each. The first half runs a caller of root B while only this root's
// daemon exists, the second half runs both daemons and both callers at once. Each inbox must end
// up with its own account's mail alone.
TEST_F(Concurrency, EachRootHasItsOwnDaemonAndInbox)
{
    std::string a = NewUser("roota"), b = NewUser("rootb");
    std::set<std::string> mailA = Put(*server_, a, 2), mailB = Put(*server_, b, 2);
    WriteSettings(*server_);
    ASSERT_TRUE(daemon_.Start(Log()));  // serves this test's root only
    mailtest::ScratchDir other("rootb");
    std::filesystem::create_directories(other.Path() + "/home/config/settings/Mail");
    // Root B uses the same mail server, so it needs the same certificate and host settings.
    std::filesystem::copy_file(env_.Root() + "/home/config/settings/Mail/mail_daemon.conf",
                               other.Path() + "/home/config/settings/Mail/mail_daemon.conf");
    // Given to the child processes only; the test process, and so the first daemon and runA, keep
    // this test's root.
    const std::vector<std::string> inB = {"BEOS_ROOT=" + other.Path()};

    {
        // No daemon of its own yet: the caller of root B is told so, and the
        // daemon of this root never sees its account.
        MailcheckRun early(b, Host(server_->Pop3sPort()), "pw-" + b, inB);
        EXPECT_EQ(early.Wait(kDeadline), 1);
        EXPECT_EQ(early.Output(), "0x80008000 Mail Daemon not started count=0\n");
        // The message must name the root that was looked in, so that a user with several roots can
        // tell which daemon is missing.
        EXPECT_NE(early.Errors().find(other.Path()), std::string::npos) << early.Errors();
    }
    DaemonProcess daemonB;
    ASSERT_TRUE(daemonB.Start(other.Path() + "/daemon.log", inB));
    MailcheckRun runA(a, Host(server_->Pop3sPort()), "pw-" + a);
    MailcheckRun runB(b, Host(server_->Pop3sPort()), "pw-" + b, inB);
    EXPECT_EQ(runA.Wait(kDeadline), 0) << runA.Output();
    EXPECT_EQ(runB.Wait(kDeadline), 0) << runB.Output();
    EXPECT_EQ(Inbox(), mailA);
    auto inboxB = mailtest::InboxContents(other.Path() + "/home/mail/in");
    EXPECT_EQ(std::set<std::string>(inboxB.begin(), inboxB.end()), mailB);
}

// The frame is written by hand so that its root can differ from the one the daemon serves. The
// refusal must name the daemon's own root and come before any mail server is contacted.
TEST_F(Concurrency, ADaemonRefusesARequestOfAnotherRoot)
{
    // Serves as a tripwire: the request points at this port, so a daemon that started the check in
    // spite of the wrong root would show up in Connected().
    FakePop3Server never({Send("+OK never asked\r\n")});
    WriteSettings(*server_, "", {never.Port()});
    ASSERT_TRUE(daemon_.Start(Log()));
    posix::Result<posix::UniqueFd> connected = mail::ConnectToDaemon();
    ASSERT_TRUE(connected) << connected.Failure().Message();
    // Borrowed only: `connected` keeps the descriptor and closes it when the test ends, so it must
    // stay in scope while fd is used.
    const int fd = connected.Value().Get();
    BMessage request(mail::kCheckRequest);
    ASSERT_EQ(request.AddString("root", "/somewhere/else"), B_OK);
    ASSERT_EQ(request.AddString("user", "joe"), B_OK);
    ASSERT_EQ(request.AddString("password", "pw"), B_OK);
    ASSERT_EQ(request.AddString("host", Host(never.Port())), B_OK);
    ASSERT_EQ(mail::SendFrame(fd, request, posix::Deadline::In(kDeadline)), B_OK);
    BMessage reply;
    ASSERT_EQ(mail::ReceiveFrame(fd, &reply, posix::Deadline::In(kDeadline)), B_OK);
    // The default 0 equals B_OK, so a reply without a status field fails the comparison as well.
    EXPECT_EQ(reply.GetInt32("status", 0), B_MAIL_WRONG_ROOT);
    EXPECT_NE(reply.GetString("reason").find(env_.Root()), std::string::npos);
    never.Finish();
    EXPECT_FALSE(never.Connected());
}

// The request's fields hold what the account record holds, 63 bytes each
// (a 63-byte user and password reach the server: MailCheck's tests); a
// longer one is refused before any server is asked.
TEST_F(Concurrency, ADaemonRefusesFieldsLongerThanTheRecordHolds)
{
    FakePop3Server never({Send("+OK never asked\r\n")});
    WriteSettings(*server_, "", {never.Port()});
    ASSERT_TRUE(daemon_.Start(Log()));
    // 63 bytes and the terminating null fill a 64-byte field, so 64 is the shortest length that
    // must be refused. The second case pairs the over-long password with a user that fits, so the
    // refusal can come from the password alone.
    const std::string fits(63, 'u'), over(64, 'u');
    const std::pair<std::string, std::string> cases[] = {{over, "pw"}, {fits, over}};
    for (const auto& [user, password] : cases) {
        // A fresh connection for each case, so that the outcome of the first refusal has no
        // influence on the second.
        posix::Result<posix::UniqueFd> connected = mail::ConnectToDaemon();
        ASSERT_TRUE(connected) << connected.Failure().Message();
        const int fd = connected.Value().Get();
        BMessage request(mail::kCheckRequest);
        ASSERT_EQ(request.AddString("root", env_.Root()), B_OK);
        ASSERT_EQ(request.AddString("user", user), B_OK);
        ASSERT_EQ(request.AddString("password", password), B_OK);
        ASSERT_EQ(request.AddString("host", Host(never.Port())), B_OK);
        ASSERT_EQ(mail::SendFrame(fd, request, posix::Deadline::In(kDeadline)), B_OK);
        BMessage reply;
        ASSERT_EQ(mail::ReceiveFrame(fd, &reply, posix::Deadline::In(kDeadline)), B_OK);
        EXPECT_EQ(reply.GetInt32("status", 0), B_MAIL_BAD_CREDENTIALS)
            << user.size() << "/" << password.size();
    }
    never.Finish();
    EXPECT_FALSE(never.Connected());
}

TEST_F(Concurrency, TwoChecksOfOneMailboxDoNotOverlap)
{
    std::string user = NewUser("twice");
    std::set<std::string> put = Put(*server_, user, 40);
    WriteSettings(*server_, "window = 4");
    ASSERT_TRUE(daemon_.Start(Log()));
    ASSERT_TRUE(mailtest::SaveAccount(user, "pw-" + user, Host(server_->Pop3sPort())));
    // A failed check yields -1. The smaller result would then be -1 and not 0, so a second check
    // that was refused instead of made to wait fails the test.
    auto check = [] {
        int32 count = -1;
        return check_for_mail(&count) == B_OK ? count : -1;
    };
    auto first = std::async(std::launch::async, check);
    auto second = std::async(std::launch::async, check);
    int32 a = first.get(), b = second.get();
    // Run side by side, both would fetch (and count) all 40.
    EXPECT_EQ(std::min(a, b), 0);
    EXPECT_EQ(std::max(a, b), 40);
    EXPECT_EQ(Inbox(), put);
    EXPECT_EQ(InboxFiles(), put.size());
}

TEST_F(Concurrency, TwoDaemonsOfOneRootTakeTurnsAtAMailbox)
{
    // A desktop session and cron's fallback: one root, two runtime
    // directories, so two daemons that do not share their runtime locks.
    std::string user = NewUser("tworuns");
    // A large mailbox makes it likely that the second daemon asks while the first is still
    // fetching.
    std::set<std::string> put = Put(*server_, user, 600);
    WriteSettings(*server_, "window = 8");
    ASSERT_TRUE(daemon_.Start(Log()));
    mailtest::ScratchDir runtime("run-cron");
    const std::vector<std::string> cron = {"XDG_RUNTIME_DIR=" + runtime.Path()};
    DaemonProcess second;
    // The root stays the same and only the runtime directory differs. The second daemon gets its
    // own log file, so the two do not write to one.
    ASSERT_TRUE(second.Start(env_.Root() + "/daemon-cron.log", cron));
    // Started without the extra variable, so it reaches the first daemon, while the next run
    // reaches the second. Either may come first, which is why the two outputs are compared below
    // as a multiset.
    MailcheckRun desktop(user, Host(server_->Pop3sPort()), "pw-" + user);
    MailcheckRun fallback(user, Host(server_->Pop3sPort()), "pw-" + user, cron);
    EXPECT_EQ(desktop.Wait(kDeadline), 0) << desktop.Output() << desktop.Errors();
    EXPECT_EQ(fallback.Wait(kDeadline), 0) << fallback.Output() << fallback.Errors();
    // One fetched everything; the other, after it, found nothing new.
    EXPECT_EQ(std::multiset<std::string>({desktop.Output(), fallback.Output()}),
              std::multiset<std::string>(
                  {"0x00000000 Mail fetched count=600\n", "0x00000000 Mail fetched count=0\n"}));
    EXPECT_EQ(server_->MessageCount(user), 0u);
    EXPECT_EQ(Inbox(), put);
    EXPECT_EQ(InboxFiles(), put.size());
}

// A second check of the silent mailbox waits for the first without taking
// the daemon's other check slot, which the other mailbox's check needs.
TEST_F(Concurrency, OtherMailboxesAreCheckedWhileOneWaitsOnASilentServer)
{
    // Greets, then leaves CAPA unanswered. The stall of 8 s is longer than the timeout_seconds = 2
    // set below, so this check cannot succeed, and it keeps its slot for a while.
    FakePop3Server silent({Send("+OK\r\n"), Expect("CAPA"), Stall(8s), Close()});
    std::string user = NewUser("beside");
    std::set<std::string> put = Put(*server_, user, 2);
    WriteSettings(*server_, "max_checks = 2", {silent.Port()}, 2);
    ASSERT_TRUE(daemon_.Start(Log()));
    MailcheckRun slow("joe", Host(silent.Port()), "pw");
    // Waits until the first check has reached the silent server, so that it surely holds a slot
    // before the second one is queued. The time limit keeps a daemon that does not connect from
    // looping here for good.
    for (auto until = std::chrono::steady_clock::now() + kDeadline;
         !silent.Connected() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(silent.Connected());
    MailcheckRun queued("joe", Host(silent.Port()), "pw");
    std::this_thread::sleep_for(300ms);  // its request reaches the daemon
    MailcheckRun quick(user, Host(server_->Pop3sPort()), "pw-" + user);
    EXPECT_EQ(quick.Wait(kDeadline), 0) << quick.Output();
    // A wait of 0 ms only looks: -1 means the process has not ended. Without this the quick check
    // might have succeeded merely because the slow one was already over.
    EXPECT_EQ(slow.Wait(0ms), -1) << "the silent server's check should still be waiting";
    EXPECT_EQ(Inbox(), put);
    EXPECT_NE(slow.Wait(kDeadline), 0);
    EXPECT_NE(queued.Wait(kDeadline), 0);
}

// A scripted mailbox of two messages; the second one's RETR stalls.
std::vector<Step> StallsOnTheSecondMessage()
{
    std::vector<Step> s = LoginSteps("USER\r\nUIDL\r\n", "joe", "pw");
    // The steps demand strict order, with RETR 2 coming only after DELE 1 was answered, which is
    // why both users of this script set window = 1. The listed size 7 is "first" plus CR and LF.
    // When the stall begins, message 1 is complete and marked deleted, but the session has not
    // been closed with QUIT.
    for (const Step& step :
         {Expect("UIDL"), Send("+OK\r\n1 a\r\n2 b\r\n.\r\n"), Expect("LIST"),
          Send("+OK\r\n1 7\r\n2 7\r\n.\r\n"), Expect("RETR 1"), Send("+OK\r\nfirst\r\n.\r\n"),
          Expect("DELE 1"), Send("+OK\r\n"), Expect("RETR 2"), Stall(30s)})
        s.push_back(step);
    return s;
}

TEST_F(Concurrency, SigtermEndsTheDaemonAtOnceKeepingWhatWasCommitted)
{
    FakePop3Server server(StallsOnTheSecondMessage());
    WriteSettings(*server_, "window = 1", {server.Port()});
    ASSERT_TRUE(daemon_.Start(Log()));
    ASSERT_TRUE(mailtest::SaveAccount("joe", "pw", Host(server.Port())));
    // The check blocks until the daemon answers or goes away, so it runs in a thread of its own
    // while this one sends the signal.
    auto check = std::async(std::launch::async, [] {
        int32 count = -1;
        return check_for_mail(&count);
    });
    // The first message must be stored before the signal is sent; a signal that came earlier would
    // leave nothing to keep.
    for (auto until = std::chrono::steady_clock::now() + kDeadline;
         mailtest::DeliveredCount(env_.Root()) < 1 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(mailtest::DeliveredCount(env_.Root()), 1u);
    daemon_.Kill(SIGTERM);
    // 2 s is far below the server's 30 s stall, so the daemon must break off its read and not sit
    // it out. Exit status 0 shows an orderly end, not death by the signal.
    EXPECT_EQ(daemon_.Wait(2s), 0) << "the daemon did not end within 2 s";
    EXPECT_EQ(check.get(), B_MAIL_CHECK_CANCELLED);
    auto lines = server.Finish();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "DELE 2"), 0);
    // POP3 carries out deletions only after QUIT. Without it the server still has message 1, and
    // the daemon has its copy, so nothing is lost on either side.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "QUIT"), 0);
    // The committed message is kept, held until the mailbox's next success.
    EXPECT_EQ(mailtest::DeliveredContents(env_.Root()), std::multiset<std::string>{"first\n"});
    EXPECT_EQ(InboxFiles(), 0u);
}

TEST_F(Concurrency, AClientThatGoesAwayCancelsItsCheck)
{
    FakePop3Server server(StallsOnTheSecondMessage());
    WriteSettings(*server_, "window = 1", {server.Port()});
    ASSERT_TRUE(daemon_.Start(Log()));
    MailcheckRun run("joe", Host(server.Port()), "pw");
    for (auto until = std::chrono::steady_clock::now() + kDeadline;
         mailtest::DeliveredCount(env_.Root()) < 1 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(mailtest::DeliveredCount(env_.Root()), 1u);
    // SIGKILL leaves the client no chance to say goodbye, so the daemon has to notice the closed
    // connection while it is busy waiting for the mail server.
    run.Kill(SIGKILL);
    EXPECT_TRUE(server.WaitUntilClientLeft(2s)) << "the daemon went on with a check nobody waits for";
    auto lines = server.Finish();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "QUIT"), 0);
    // Only the one check is given up; the daemon itself must still serve others.
    EXPECT_TRUE(mailtest::DaemonAnswers());
}

// A failed check's message may be the last copy, so it must not be dropped, and it must not appear
// in the inbox while another account's program empties it. It is held aside and handed over by the
// next successful check of the same mailbox.
TEST_F(Concurrency, MailOfAFailedCheckNeverGoesWithAnotherAccountsMove)
{
    // The server takes QUIT, deletes, and the line drops before its +OK:
    // the message is ours alone now, but the check cannot know it succeeded.
    std::vector<Step> lost = LoginSteps("USER\r\nUIDL\r\n", "joe", "pw");
    for (const Step& step :
         {Expect("UIDL"), Send("+OK\r\n1 a\r\n.\r\n"), Expect("LIST"), Send("+OK\r\n1 9\r\n.\r\n"),
          Expect("RETR 1"), Send("+OK\r\njoe's mail\r\n.\r\n"), Expect("DELE 1"), Send("+OK\r\n"),
          Expect("QUIT"), Close()})
        lost.push_back(step);
    auto quitLost = std::make_unique<FakePop3Server>(lost);
    // Kept because the later server must listen on the same port: to the daemon, the host with its
    // port and the user make up the mailbox.
    const uint16_t port = quitLost->Port();
    std::string other = NewUser("other");
    std::set<std::string> othersMail = Put(*server_, other, 1);
    WriteSettings(*server_, "", {port});
    ASSERT_TRUE(daemon_.Start(Log()));

    MailcheckRun failed("joe", Host(port), "pw");
    EXPECT_EQ(failed.Wait(kDeadline), 1);
    EXPECT_EQ(failed.Output(), "0x80008004 Connection failed count=0\n");
    EXPECT_NE(failed.Errors().find("mailcheck: "), std::string::npos) << "the daemon's reason";
    quitLost->Finish();
    // Frees the port so that `empty` can take it over below.
    quitLost.reset();
    EXPECT_EQ(InboxFiles(), 0u);

    // Another account's check: the program moves every file of the inbox.
    MailcheckRun others(other, Host(server_->Pop3sPort()), "pw-" + other);
    EXPECT_EQ(others.Wait(kDeadline), 0);
    EXPECT_EQ(Inbox(), othersMail);
    // Stands in for the program's move and takes the directory away too, so the next delivery also
    // has to cope with a missing inbox.
    std::filesystem::remove_all(env_.Inbox());

    // The mailbox's next successful check delivers what was held for it.
    FakePop3Server empty(std::vector<Step>{Send("+OK\r\n"), Expect("CAPA"),
                                           Send("+OK\r\nUSER\r\nUIDL\r\n.\r\n"), Expect("USER joe"),
                                           Send("+OK\r\n"), Expect("PASS pw"), Send("+OK\r\n"),
                                           Expect("UIDL"), Send("+OK\r\n.\r\n"), Expect("LIST"),
                                           Send("+OK\r\n.\r\n"), Expect("QUIT"), Send("+OK\r\n")},
                         {}, {}, port);
    ASSERT_EQ(empty.Port(), port);
    MailcheckRun again("joe", Host(port), "pw");
    EXPECT_EQ(again.Wait(kDeadline), 0);
    // This server lists no messages, so the one that is counted can only be the one held since the
    // failed check.
    EXPECT_EQ(again.Output(), "0x00000000 Mail fetched count=1\n");
    EXPECT_EQ(Inbox(), std::set<std::string>{"joe's mail\n"});
}

TEST_F(Concurrency, AnInboxThatTakesNothingHoldsWhatTheServerDeletedForTheNextCheck)
{
    // The inbox goes away after the message was made durable and deleted on
    // the server: the result must not claim that nothing was deleted.
    const std::string inbox = env_.Inbox();
    std::vector<Step> script = LoginSteps("USER\r\nUIDL\r\n", "joe", "pw");
    // The inbox is removed after DELE 1 has arrived and before it is answered, so the message is
    // already stored and the session still ends normally with QUIT. std::filesystem::remove takes
    // a directory only when it is empty, which holds here because nothing has been delivered yet.
    for (const Step& step :
         {Expect("UIDL"), Send("+OK\r\n1 a\r\n.\r\n"), Expect("LIST"), Send("+OK\r\n1 9\r\n.\r\n"),
          Expect("RETR 1"), Send("+OK\r\njoe's mail\r\n.\r\n"), Expect("DELE 1"),
          testsupport::Call([inbox] { std::filesystem::remove(inbox); }), Send("+OK\r\n"), Expect("QUIT"),
          Send("+OK\r\n")})
        script.push_back(step);
    auto server = std::make_unique<FakePop3Server>(script);
    const uint16_t port = server->Port();
    WriteSettings(*server_, "", {port});
    ASSERT_TRUE(daemon_.Start(Log()));
    MailcheckRun failed("joe", Host(port), "pw");
    EXPECT_EQ(failed.Wait(kDeadline), 1);
    EXPECT_EQ(failed.Output(), "0x80008007 Could not store mail count=0\n");
    EXPECT_NE(failed.Errors().find("already deleted on the server are held and arrive with the next check"),
              std::string::npos)
        << failed.Errors();
    server->Finish();
    EXPECT_EQ(server->ScriptError(), "");
    server.reset();
    // The message is still in the daemon's keeping with its full text, although the check reported
    // an error and a count of 0.
    EXPECT_EQ(mailtest::DeliveredContents(env_.Root()), std::multiset<std::string>{"joe's mail\n"});

    // create_directory returns true only when it made the directory, so this also shows that the
    // failed check did not create the inbox again.
    ASSERT_TRUE(std::filesystem::create_directory(inbox));
    FakePop3Server empty(std::vector<Step>{Send("+OK\r\n"), Expect("CAPA"),
                                           Send("+OK\r\nUSER\r\nUIDL\r\n.\r\n"), Expect("USER joe"),
                                           Send("+OK\r\n"), Expect("PASS pw"), Send("+OK\r\n"),
                                           Expect("UIDL"), Send("+OK\r\n.\r\n"), Expect("LIST"),
                                           Send("+OK\r\n.\r\n"), Expect("QUIT"), Send("+OK\r\n")},
                         {}, {}, port);
    ASSERT_EQ(empty.Port(), port);
    MailcheckRun again("joe", Host(port), "pw");
    EXPECT_EQ(again.Wait(kDeadline), 0);
    // As the server's listing is empty, the count of 1 is the held message, now delivered.
    EXPECT_EQ(again.Output(), "0x00000000 Mail fetched count=1\n");
    EXPECT_EQ(Inbox(), std::set<std::string>{"joe's mail\n"});
}

TEST_F(Concurrency, AnEchoedPasswordReachesTheLogInNoForm)
{
    // The AUTH PLAIN response is base64("\0joe\0pw-Echo-4711"); the server
    // says it back, and the password in hex too.
    const std::string response = "AGpvZQBwdy1FY2hvLTQ3MTE=";
    FakePop3Server server({Send("+OK hi\r\n"), Expect("CAPA"), Send("+OK\r\nSASL PLAIN\r\nUIDL\r\n.\r\n"),
                           Expect("AUTH PLAIN " + response),
                           Send("-ERR [AUTH] not " + response + " nor 70772d4563686f2d34373131\r\n")});
    WriteSettings(*server_, "", {server.Port()});
    ASSERT_TRUE(daemon_.Start(Log()));
    MailcheckRun run("joe", Host(server.Port()), "pw-Echo-4711");
    EXPECT_EQ(run.Wait(kDeadline), 1);
    EXPECT_EQ(run.Output(), "0x80008002 Wrong Password count=0\n");
    server.Finish();
    EXPECT_EQ(server.ScriptError(), "");
    const std::string log = mailtest::ReadFile(Log());
    // Both echoed forms are masked while the rest of the server's sentence stays readable, so the
    // log still tells why the login failed.
    EXPECT_NE(log.find("server said \"[AUTH] not *** nor ***\""), std::string::npos) << log;
    // The second and third entries are pieces from the middle of the base64 and hex forms, so a
    // mask that covered just the ends would be caught too.
    for (const char* form : {"pw-Echo-4711", "dy1FY2hvLTQ3", "4563686f"})
        EXPECT_EQ(log.find(form), std::string::npos) << form << " in " << log;
}

TEST_F(Concurrency, AServerRefusingEveryRetrCostsOneLogLine)
{
    constexpr int kListed = 300;
    std::string uidl = "+OK\r\n", list = "+OK\r\n", refusals;
    for (int i = 1; i <= kListed; ++i) {
        uidl += std::to_string(i) + " u" + std::to_string(i) + "\r\n";
        list += std::to_string(i) + " 100\r\n";
        refusals += "-ERR no such message\r\n";
    }
    std::vector<Step> script = LoginSteps("USER\r\nUIDL\r\nPIPELINING\r\n", "joe", "pw");
    // All answers go out at once, without waiting for commands, so the script holds however the
    // daemon groups its pipelined requests. Their order must match the commands: the UIDL list,
    // the LIST sizes, 300 refusals for the RETRs, and the last +OK for QUIT. No DELE is answered,
    // as nothing was fetched.
    script.push_back(Send(uidl + ".\r\n" + list + ".\r\n" + refusals + "+OK bye\r\n"));
    FakePop3Server server(script);
    WriteSettings(*server_, "", {server.Port()});
    ASSERT_TRUE(daemon_.Start(Log()));
    MailcheckRun run("joe", Host(server.Port()), "pw");
    // Refused messages do not make the check fail; it ends normally with nothing fetched.
    EXPECT_EQ(run.Wait(kDeadline), 0);
    EXPECT_EQ(run.Output(), "0x00000000 Mail fetched count=0\n");
    server.Finish();
    const std::string log = mailtest::ReadFile(Log());
    // One line per refusal would give at least 300 lines; the limit leaves room for the daemon's
    // other entries.
    EXPECT_LT(std::count(log.begin(), log.end(), '\n'), 10) << log;
    EXPECT_NE(
        log.find(
            "the server refused RETR of 300 messages, which stay there; the first: 1 (UIDL \"u1\"), 2 "
            "(UIDL \"u2\"), 3 (UIDL \"u3\"), 4 (UIDL \"u4\"), 5 (UIDL \"u5\"); it said \"no such message\""),
        std::string::npos)
        << log;
}

}  // namespace
