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

}  // namespace
