// The kit, the real mail_daemon process and a private Dovecot, end to end.

#include "DaemonHarness.h"

#include <mail/MailKit.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace {

using mailtest::DaemonProcess;
using mailtest::PlatformEnv;

class DaemonEndToEnd : public mailtest::DovecotSuite {
protected:
    void SetUp() override
    {
        ASSERT_NE(server_, nullptr);
        // Each test gets a new account on the shared server, so messages left over by one test are
        // not counted by another.
        user_ = "u" + std::to_string(++serial_);
        server_->AddUser(user_, "secret-" + user_);
    }

    // Settings that trust the fixture's certificate; `extra` goes into the
    // [host 127.0.0.1] section.
    void WriteSettings(const std::string& daemonKeys, const std::string& extra = "") const
    {
        // The daemon's keys come first, then the section for the implicit-TLS port, then the one
        // for the whole host. As `extra` is appended at the very end, it falls into that last
        // section.
        env_.WriteDaemonSettings("[daemon]\n" + daemonKeys + "\n" + ImplicitSection() +
                                 "[host 127.0.0.1]\nca_file = " + server_->CaFile() + "\n" + extra);
    }
    // The fixture's implicit-TLS port is not 995, so the settings name its mode.
    static std::string ImplicitSection()
    {
        // The section names host and port, so the implicit mode does not apply to the plain port,
        // which goes by the section for the host.
        return "[host 127.0.0.1:" + std::to_string(server_->Pop3sPort()) +
               "]\ntls = implicit\nca_file = " + server_->CaFile() + "\n";
    }
    [[nodiscard]] bool StartDaemon() { return daemon_.Start(env_.Root() + "/daemon.log"); }
    std::string Host(uint16_t port) const { return "127.0.0.1:" + std::to_string(port); }

    std::set<std::string> PutMessages(int n)
    {
        std::set<std::string> bodies;
        for (int i = 0; i < n; ++i) {
            // The number keeps rising over all calls within a test, so no two texts are equal and
            // the set keeps each of them.
            std::string id = std::to_string(++messageSerial_);
            // The line with a leading dot and the empty lines matter: POP3 doubles a leading dot
            // on the wire and ends a message with a lone one, so the text arrives unchanged only
            // if that is undone correctly.
            std::string m = "From: a@example.org\nSubject: " + user_ + " " + id +
                            "\n\nline one\n.dotted line\n\nend " + id + "\n";
            server_->PutMessage(user_, m);
            bodies.insert(m);
        }
        return bodies;
    }
    std::set<std::string> Inbox() const
    {
        auto all = mailtest::InboxContents(env_.Inbox());
        // A set hides duplicates. InboxFiles counts the files themselves, so the two together show
        // both wrong and repeated deliveries.
        return std::set<std::string>(all.begin(), all.end());
    }
    size_t InboxFiles() const { return mailtest::InboxContents(env_.Inbox()).size(); }

    int messageSerial_ = 0;
    PlatformEnv env_;
    DaemonProcess daemon_;
    std::string user_;
};

TEST_F(DaemonEndToEnd, NoDaemonRunning)
{
    ASSERT_TRUE(mailtest::SaveAccount(user_, "secret-" + user_, Host(server_->Pop3Port())));
    // Starts at a value other than 0, so the check below proves that the call wrote it even though
    // it failed.
    int32 count = 7;
    EXPECT_EQ(check_for_mail(&count), B_MAIL_NO_DAEMON);
    EXPECT_EQ(count, 0);
    EXPECT_STREQ(mail_status_text(B_MAIL_NO_DAEMON), "Mail Daemon not started");
}

TEST_F(DaemonEndToEnd, FetchesEveryMessageOnceInEachTransport)
{
    // The first two modes use the same port and differ only in their settings; empty keys leave
    // the transport to the daemon's defaults.
    struct Mode {
        const char* name;
        uint16_t port;
        std::string hostKeys;
    } modes[] = {
        {"plain", server_->Pop3Port(), "tls = none\nallow_plaintext_password = yes\n"},
        {"stls", server_->Pop3Port(), ""},
        {"implicit", server_->Pop3sPort(), ""},
    };
    for (const Mode& mode : modes) {
        // Each mode has its own directories and daemon, so nothing fetched or remembered in one
        // mode carries over into the next.
        PlatformEnv env;
        DaemonProcess daemon;
        env.WriteDaemonSettings(ImplicitSection() + "[host 127.0.0.1]\nca_file = " + server_->CaFile() +
                                "\n" + mode.hostKeys);
        ASSERT_TRUE(daemon.Start(env.Root() + "/daemon.log")) << mode.name;
        ASSERT_TRUE(mailtest::SaveAccount(user_, "secret-" + user_, Host(mode.port)));
        std::set<std::string> expected;
        // The same daemon is asked three times. The count covers one check (0, 1, 40), while the
        // inbox keeps growing (0, 1, 41 files).
        for (int n : {0, 1, 40}) {
            std::set<std::string> put = PutMessages(n);
            expected.insert(put.begin(), put.end());
            int32 count = -1;
            ASSERT_EQ(check_for_mail(&count), B_OK) << mode.name << " with " << n;
            EXPECT_EQ(count, n) << mode.name;
            auto inbox = mailtest::InboxContents(env.Inbox());
            EXPECT_EQ(std::set<std::string>(inbox.begin(), inbox.end()), expected) << mode.name;
            // The set comparison alone would accept a message delivered twice; the number of files
            // does not.
            EXPECT_EQ(inbox.size(), expected.size()) << mode.name;
            // Fetched messages are deleted from the server, as keep_on_server is not set here.
            EXPECT_EQ(server_->MessageCount(user_), 0u) << mode.name;
        }
    }
}

TEST_F(DaemonEndToEnd, ServerRefusalsMapToTheirCodes)
{
    WriteSettings("");
    ASSERT_TRUE(StartDaemon());
    PutMessages(2);
    // In turn: a password the server rejects, a port on which no server is expected to listen, and
    // an address whose bracket is not closed.
    struct Case {
        std::string user, password, host;
        status_t expected;
    } cases[] = {
        {user_, "wrong", Host(server_->Pop3sPort()), B_MAIL_WRONG_PASSWORD},
        {user_, "secret-" + user_, "127.0.0.1:1", B_MAIL_ACCESS_ERROR},
        {user_, "secret-" + user_, "[127.0.0.1", B_MAIL_UNKNOWN_HOST},
    };
    for (const Case& c : cases) {
        // The account is saved anew for each case while the daemon keeps running, so the next
        // check must use the new values.
        ASSERT_TRUE(mailtest::SaveAccount(c.user, c.password, c.host));
        int32 count = -1;
        EXPECT_EQ(check_for_mail(&count), c.expected) << c.host;
        EXPECT_EQ(count, 0);
    }
    // No refusal may cost a message: both are still on the server and nothing was delivered.
    EXPECT_EQ(server_->MessageCount(user_), 2u);
    EXPECT_EQ(InboxFiles(), 0u);
}

TEST_F(DaemonEndToEnd, PlaintextPasswordNeedsItsSetting)
{
    // Turns TLS off without allow_plaintext_password, the key that the "plain" mode above sets as
    // well. The check must then refuse, and the message stays where it is.
    WriteSettings("", "tls = none\n");
    ASSERT_TRUE(StartDaemon());
    PutMessages(1);
    ASSERT_TRUE(mailtest::SaveAccount(user_, "secret-" + user_, Host(server_->Pop3Port())));
    int32 count = -1;
    EXPECT_EQ(check_for_mail(&count), B_MAIL_PLAINTEXT_REFUSED);
    EXPECT_EQ(server_->MessageCount(user_), 1u);
}

TEST_F(DaemonEndToEnd, KeepOnServerNeverDeliversASecondCopy)
{
    WriteSettings("keep_on_server = yes");
    ASSERT_TRUE(StartDaemon());
    std::set<std::string> first = PutMessages(3);
    ASSERT_TRUE(mailtest::SaveAccount(user_, "secret-" + user_, Host(server_->Pop3sPort())));
    int32 count = -1;
    ASSERT_EQ(check_for_mail(&count), B_OK);
    EXPECT_EQ(count, 3);
    // All three remain on the server, so the daemon has to remember what it has already delivered.
    EXPECT_EQ(server_->MessageCount(user_), 3u);

    // The program moves the files away; the next check must not bring them back.
    std::filesystem::remove_all(env_.Inbox());
    // The server now holds four messages, of which only this one is new, so the check reports 1
    // and the inbox holds nothing else.
    std::set<std::string> second = PutMessages(1);
    ASSERT_EQ(check_for_mail(&count), B_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(Inbox(), second);
    // With nothing new the result is a successful check with a count of 0, and the file from the
    // last one stays.
    ASSERT_EQ(check_for_mail(&count), B_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(InboxFiles(), 1u);
}

TEST_F(DaemonEndToEnd, ConcurrentChecksRunOneAfterTheOther)
{
    WriteSettings("");
    ASSERT_TRUE(StartDaemon());
    std::set<std::string> expected = PutMessages(60);
    ASSERT_TRUE(mailtest::SaveAccount(user_, "secret-" + user_, Host(server_->Pop3sPort())));
    // Each thread writes only its own slot of the two arrays, and they are read after the joins,
    // so no lock is needed.
    status_t status[3];
    int32 counts[3] = {-1, -1, -1};
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i)
        callers.emplace_back([&, i] { status[i] = check_for_mail(&counts[i]); });
    for (std::thread& t : callers)
        t.join();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(status[i], B_OK) << i;
    // Overlapping sessions would lock each other out or deliver twice.
    EXPECT_EQ(counts[0] + counts[1] + counts[2], 60);
    EXPECT_EQ(Inbox(), expected);
    EXPECT_EQ(InboxFiles(), 60u);
}

TEST_F(DaemonEndToEnd, ProgressReachesTheCallersThread)
{
    WriteSettings("");
    ASSERT_TRUE(StartDaemon());
    PutMessages(5);
    ASSERT_TRUE(mailtest::SaveAccount(user_, "secret-" + user_, Host(server_->Pop3sPort())));
    std::thread::id caller = std::this_thread::get_id();
    int32 lastMessage = 0, messages = 0, calls = 0;
    // Both start as true and can only turn false, so one bad report is enough to fail the test.
    bool sameThread = true, ordered = true;
    int32 count = -1;
    ASSERT_EQ(check_for_mail(&count,
                             [&](const mail_check_progress& p) {
                                 sameThread = sameThread && std::this_thread::get_id() == caller;
                                 // The message number may repeat but not fall, and it may not
                                 // exceed the total. Going from 2 to 2 or 3 of 5 passes; going
                                 // from 3 back to 2 fails.
                                 ordered = ordered && p.message >= lastMessage && p.message <= p.messages;
                                 lastMessage = p.message;
                                 messages = p.messages;
                                 ++calls;
                             }),
              B_OK);
    EXPECT_EQ(count, 5);
    // Without this check the two flags would also hold if no progress had been reported at all.
    EXPECT_GT(calls, 0);
    EXPECT_TRUE(sameThread);
    EXPECT_TRUE(ordered);
    // The total from the last report, which must match the five messages put on the server.
    EXPECT_EQ(messages, 5);
}

}  // namespace
