// LMTP into a real Dovecot's lmtp on a Unix socket; the messages read back
// from its maildir.
#include "DeliverTestSupport.h"

#include <DovecotFixture.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

namespace {

using mail::deliver::Destination;
using mail::deliver::OpenLmtp;
using mail::deliver::Options;

// A Unix-socket relay in front of Dovecot's LMTP that hides one extension
// of its LHLO reply (renamed, "CHUNKING" to "XHUNKING"), so the DATA path
// meets the real server. Serves one connection; whole lines pass from the
// server, bytes pass unchanged from the client.
class ExtensionHider {
public:
    // The socket is bound and listening before the constructor returns, so a client may connect at
    // once and wait in the backlog until Serve() accepts it. The thread starts in the body, when
    // every member it reads has been initialised; if bind or listen fails there is no thread, and
    // the client's connect fails instead.
    ExtensionHider(const std::string& target, const std::string& path) : target_(target), path_(path)
    {
        listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = Address(path_);
        if (bind(listen_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            listen(listen_, 1) == 0)
            thread_ = std::thread([this] { Serve(); });
    }
    // The order matters: the flag ends the polling loops, the join waits for Serve() to leave, and
    // only then is the listening socket closed, as the thread may still be polling it.
    ~ExtensionHider()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        close(listen_);
    }

private:
    static sockaddr_un Address(const std::string& path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts zeroed and the copy stops one byte short of the array, so the path
        // stays NUL-terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        return address;
    }
    // Returns true once fd has something to read, or false when the destructor has set stop_. The
    // 20 ms limit on each poll is what lets the loop notice the flag, so a relay that no client
    // ever reached can still be joined.
    bool Wait(int fd) const
    {
        pollfd p{fd, POLLIN, 0};
        while (!stop_)
            if (poll(&p, 1, 20) > 0)
                return true;
        return false;
    }
    void Serve()
    {
        if (!Wait(listen_))
            return;
        const int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = Address(target_);
        // If the real server cannot be reached, the client's socket is closed without a byte,
        // which it sees as a server that hung up.
        if (connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            Pump(client, server);
        close(client);
        close(server);
    }
    // Copies both ways until either side closes, a read fails or stop_ is set. Only the server's
    // direction is buffered, because only there is text rewritten.
    void Pump(int client, int server)
    {
        std::string fromServer;
        char buffer[64 * 1024];
        while (!stop_) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (poll(fds, 2, 20) <= 0)
                continue;
            for (int i = 0; i < 2; ++i) {
                // Any event leads to the read, a hangup or error as well as data: read() then
                // returns 0 or -1 and ends the relay, where a test for POLLIN alone could spin on
                // a closed socket.
                if (fds[i].revents == 0)
                    continue;
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0)
                    return;
                if (i == 0) {
                    (void)!write(server, buffer, static_cast<size_t>(n));
                    continue;
                }
                fromServer.append(buffer, static_cast<size_t>(n));
                // Text after the last line end waits for the next read. If "250-CHUN" and "KING"
                // came in two reads, passing the first on at once would let the name through
                // unchanged.
                const size_t end = fromServer.rfind('\n');
                if (end == std::string::npos)
                    continue;
                std::string lines = fromServer.substr(0, end + 1);
                fromServer.erase(0, end + 1);
                // Both names have 8 letters, so the line keeps its length, and the replacement
                // does not contain the searched word, so the loop ends.
                for (size_t at; (at = lines.find("CHUNKING")) != std::string::npos;)
                    lines.replace(at, 8, "XHUNKING");
                (void)!write(client, lines.data(), lines.size());
            }
        }
    }

    std::string target_;
    std::string path_;
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One Dovecot serves the whole suite, as starting it for every test would be slow; what keeps the
// tests apart is the emptying of alice's mailbox in SetUp().
class LmtpDovecot : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        fixture::DovecotOptions options;
        options.lmtp = true;
        // The suite takes ownership from the smart pointer here and gives it up in
        // TearDownTestSuite(), where deleting a null pointer after a failed start does nothing.
        server_ = fixture::Dovecot::Start(&error, options).release();
        ASSERT_NE(server_, nullptr) << error;
        server_->AddUser("alice", "secret");
    }
    static void TearDownTestSuite() { delete server_; }
    void SetUp() override
    {
        // A fatal failure here skips the test's body, so no test dereferences a server that did
        // not start.
        ASSERT_NE(server_, nullptr);
        server_->ResetMailbox("alice");
    }

    // Returns null when the session does not open. ASSERT_* cannot be used in a function that
    // returns a value, so the failure is recorded here and each caller must stop on null itself.
    std::unique_ptr<Destination> Lmtp(const std::string& recipient = "alice")
    {
        Options options;
        options.recipient = recipient;
        auto opened = OpenLmtp(server_->LmtpSocket(), options);
        EXPECT_TRUE(opened.Ok()) << (opened.Ok()
                                         ? ""
                                         : opened.Failure().reason + ": " + opened.Failure().serverText);
        return opened.Ok() ? opened.TakeValue() : nullptr;
    }

    // The message as delivered, without the trace fields Dovecot puts above
    // it (Return-Path, Delivered-To, Received): they end where `first`, the
    // message's own first line, starts.
    static std::string Delivered(const std::string& stored, const std::string& first)
    {
        // The search includes the preceding line end, so `first` matches only at the start of a
        // line. Without a match the stored text comes back whole, and the comparison that follows
        // shows it in full.
        const size_t at = stored.find("\n" + first);
        return at == std::string::npos ? stored : stored.substr(at + 1);
    }

    static fixture::Dovecot* server_;
};

fixture::Dovecot* LmtpDovecot::server_ = nullptr;

TEST_F(LmtpDovecot, DeliversTheBytes)
{
    deliver_test::Inbox inbox;
    auto lmtp = Lmtp();
    ASSERT_NE(lmtp, nullptr);
    const std::string message = deliver_test::TrickyMessage();
    auto delivered = lmtp->Deliver(inbox.Put("m1", message));
    // The streamed text is evaluated only when the assertion fails, so Failure() is not called on
    // a successful result.
    ASSERT_TRUE(delivered.Ok()) << delivered.Failure().reason << ": " << delivered.Failure().serverText;
    ASSERT_TRUE(lmtp->Commit().Ok());
    const std::vector<std::string> stored = server_->Messages("alice");
    ASSERT_EQ(stored.size(), 1U);
    // The message's own Return-Path is left out of the comparison: Delivered() cuts everything
    // above Subject, so the sent text is cut at the same place.
    EXPECT_EQ(Delivered(stored[0], "Subject: tricky"), message.substr(message.find("Subject: tricky")));
}

TEST_F(LmtpDovecot, DeliversManyInOneSessionEachOnce)
{
    deliver_test::Inbox inbox;
    auto lmtp = Lmtp();
    ASSERT_NE(lmtp, nullptr);
    constexpr int kMessages = 60;
    std::vector<std::string> sent;
    for (int i = 0; i < kMessages; ++i) {
        // Sizes around BDAT's piece, and lines of dots at every turn.
        std::string body = "Subject: n" + std::to_string(i) + "\n\n";
        // Sizes run from 0 to 59 * 9000 = 531000 bytes of 'x', followed by a lone dot and a line
        // of 0, 1 or 2 dots. Odd messages end without a line end, so a byte lost or added between
        // one message and the next would show.
        body += std::string(static_cast<size_t>(i) * 9000, 'x') + "\n.\n" + std::string(i % 3, '.') + "\n";
        if (i % 2)
            body += "From the end";
        sent.push_back(body);
        auto delivered = lmtp->Deliver(inbox.Put("m", body));
        ASSERT_TRUE(delivered.Ok()) << i << ": " << delivered.Failure().reason;
    }
    ASSERT_TRUE(lmtp->Commit().Ok());
    std::vector<std::string> stored;
    for (const std::string& message : server_->Messages("alice"))
        stored.push_back(Delivered(message, "Subject: n"));
    // The server's order of messages is not part of the test. Sorting both sides leaves equality
    // to prove that each message came once, with none missing or doubled.
    std::sort(stored.begin(), stored.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(stored, sent);
}

// Without CHUNKING the message goes as DATA, dot-stuffed, to the same
// server: every byte comes back but for a line end added at the end.
TEST_F(LmtpDovecot, DeliversTheBytesOverData)
{
    testsupport::ScratchDir dir("lmtp-relay");
    ExtensionHider hider(server_->LmtpSocket(), (dir / "lmtp").string());
    deliver_test::Inbox inbox;
    Options options;
    options.recipient = "alice";
    auto lmtp = OpenLmtp((dir / "lmtp").string(), options);
    ASSERT_TRUE(lmtp.Ok()) << lmtp.Failure().reason;
    const std::string message = deliver_test::TrickyMessage();
    // One line of 1048576 dots, then a line of a single dot, which would end DATA early if it were
    // not stuffed.
    const std::string big = "Subject: big\n\n" + std::string(1 << 20, '.') + "\n.\n";
    for (const std::string& bytes : {message, big}) {
        auto delivered = lmtp.Value()->Deliver(inbox.Put("m", bytes));
        ASSERT_TRUE(delivered.Ok()) << delivered.Failure().reason << ": " << delivered.Failure().serverText;
    }
    // Ends the session before the mailbox is read, and while the relay it runs through is still
    // alive.
    lmtp.Value().reset();
    std::vector<std::string> stored;
    for (const std::string& each : server_->Messages("alice"))
        stored.push_back(each.find("\nSubject: big") != std::string::npos
                             ? Delivered(each, "Subject: big")
                             : Delivered(each, "Subject: tricky"));
    std::sort(stored.begin(), stored.end());
    // The tricky message has no final line end, and DATA needs one before its closing dot, so one
    // "\n" more comes back. `big` already ends in one and returns unchanged; "big" also sorts
    // before "tricky" in the expected list.
    const std::string trickyPart = message.substr(message.find("Subject: tricky")) + "\n";
    EXPECT_EQ(stored, (std::vector<std::string>{big, trickyPart}));
}

// 40 BDAT pieces: more than we leave unanswered at a time.
TEST_F(LmtpDovecot, AHugeMessageGoesInPieces)
{
    deliver_test::Inbox inbox;
    auto lmtp = Lmtp();
    ASSERT_NE(lmtp, nullptr);
    std::string message = "Subject: huge\n\n";
    for (int line = 0; message.size() < 10 * 1024 * 1024; ++line)
        message += (line % 7 ? "line " : ".") + std::to_string(line) + "\n";
    auto delivered = lmtp->Deliver(inbox.Put("m", message));
    ASSERT_TRUE(delivered.Ok()) << delivered.Failure().reason << ": " << delivered.Failure().serverText;
    const std::vector<std::string> stored = server_->Messages("alice");
    ASSERT_EQ(stored.size(), 1U);
    // A plain comparison reports just false on a mismatch, where EXPECT_EQ would print two strings
    // of 10 MiB.
    EXPECT_TRUE(Delivered(stored[0], "Subject: huge") == message);
}

TEST_F(LmtpDovecot, AnUnknownRecipientIsRefusedInTheServersWords)
{
    deliver_test::Inbox inbox;
    auto lmtp = Lmtp("nobody-here");
    ASSERT_NE(lmtp, nullptr);
    for (int i = 0; i < 2; ++i) {  // the session goes on after the refusal
        auto delivered = lmtp->Deliver(inbox.Put("m", "Subject: x\n\nhi\n"));
        ASSERT_FALSE(delivered.Ok());
        // A 5xx reply is permanent: trying the same recipient again would not help. The second
        // round must give the same answer, not a lost connection.
        EXPECT_FALSE(delivered.Failure().temporary);
        EXPECT_EQ(delivered.Failure().reason, "the LMTP server refused the recipient (550)");
        EXPECT_NE(delivered.Failure().serverText.find("nobody-here"), std::string::npos)
            << delivered.Failure().serverText;
    }
    EXPECT_EQ(server_->MessageCount("alice"), 0U);
}

// dovecot-lda behind the command destination: the same server's delivery,
// through a process per message.
TEST_F(LmtpDovecot, DovecotLdaAsAnMda)
{
    deliver_test::Inbox inbox;
    // dovecot-lda takes the mailbox user after -d and the envelope sender after -f, so the message
    // reaches alice only if %T becomes options.recipient.
    auto mda = mail::deliver::OpenCommand(
        "/usr/lib/dovecot/dovecot-lda -c " + server_->Dir() + "/dovecot.conf -d %T -f %F", [] {
            Options options;
            options.recipient = "alice";
            return options;
        }());
    ASSERT_TRUE(mda.Ok());
    const std::string message = deliver_test::TrickyMessage();
    auto delivered = mda.Value()->Deliver(inbox.Put("m", message));
    ASSERT_TRUE(delivered.Ok()) << delivered.Failure().reason << ": " << delivered.Failure().serverText;
    const std::vector<std::string> stored = server_->Messages("alice");
    ASSERT_EQ(stored.size(), 1U);
    EXPECT_EQ(Delivered(stored[0], "Subject: tricky"), message.substr(message.find("Subject: tricky")));
}

}  // namespace
