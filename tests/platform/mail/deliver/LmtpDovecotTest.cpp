// LMTP into a real Dovecot's lmtp on a Unix socket; the messages read back
// from its maildir.
#include "DeliverTestSupport.h"

#include <DovecotFixture.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using mail::deliver::Destination;
using mail::deliver::OpenLmtp;
using mail::deliver::Options;

class LmtpDovecot : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        fixture::DovecotOptions options;
        options.lmtp = true;
        server_ = fixture::Dovecot::Start(&error, options).release();
        ASSERT_NE(server_, nullptr) << error;
        server_->AddUser("alice", "secret");
    }
    static void TearDownTestSuite() { delete server_; }
    void SetUp() override
    {
        ASSERT_NE(server_, nullptr);
        server_->ResetMailbox("alice");
    }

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
    ASSERT_TRUE(delivered.Ok()) << delivered.Failure().reason << ": " << delivered.Failure().serverText;
    ASSERT_TRUE(lmtp->Commit().Ok());
    const std::vector<std::string> stored = server_->Messages("alice");
    ASSERT_EQ(stored.size(), 1U);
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
    std::sort(stored.begin(), stored.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(stored, sent);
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
