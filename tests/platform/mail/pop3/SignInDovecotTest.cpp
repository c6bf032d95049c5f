// Signing in to real Dovecot instances that each allow one way only, on
// 127.0.0.2 with readable sign-ins refused before TLS: a mechanism that is
// not the one under test, or a password sent before STLS, fails the login.
#include <mail/pop3/Fetch.h>

#include "RecordingSink.h"

#include <DovecotFixture.h>
#include <gtest/gtest.h>

namespace {

using mail::pop3::AuthKind;
using mail::pop3::FetchStatus;
using mail::pop3::TlsMode;
using testsupport::RecordingSink;

struct WayCase {
    const char* name;
    const char* dovecotMechanisms;
    mail::pop3::AuthSettings explicitSetting;  // the same way, chosen by name
    const char* used;                          // what FetchResult::mechanism says
};

const WayCase kWays[] = {
    {"ScramSha256", "scram-sha-256", {AuthKind::Mechanism, "SCRAM-SHA-256"}, "SCRAM-SHA-256"},
    {"ScramSha1", "scram-sha-1", {AuthKind::Mechanism, "SCRAM-SHA-1"}, "SCRAM-SHA-1"},
    {"CramMd5", "cram-md5", {AuthKind::Mechanism, "CRAM-MD5"}, "CRAM-MD5"},
    {"Apop", "apop", {AuthKind::Apop, ""}, "APOP"},
    {"Plain", "plain", {AuthKind::Mechanism, "PLAIN"}, "PLAIN"},
    {"Login", "login", {AuthKind::Mechanism, "LOGIN"}, "LOGIN"},
};

class SignInDovecot : public ::testing::TestWithParam<WayCase> {
protected:
    void SetUp() override
    {
        fixture::DovecotOptions options;
        options.listenAddress = "127.0.0.2";
        options.mechanisms = GetParam().dovecotMechanisms;
        options.tlsBeforeReadableSignIn = true;
        std::string error;
        server_ = fixture::Dovecot::Start(&error, options);
        ASSERT_TRUE(server_) << error;
        server_->AddUser("alice", "pw alice \xc3\xa4");
    }

    mail::pop3::ServerSettings Settings(mail::pop3::AuthSettings auth) const
    {
        mail::pop3::ServerSettings s;
        s.host = server_->Address();
        s.port = server_->Pop3Port();
        s.tls = TlsMode::Auto;  // STLS, offered by the server
        // The APOP timestamp of a greeting read in the clear is dropped
        // after STLS: APOP needs the greeting inside TLS.
        if (std::string_view(GetParam().used) == "APOP") {
            s.port = server_->Pop3sPort();
            s.tls = TlsMode::Implicit;
        }
        s.caFile = server_->CaFile();
        s.timeout = std::chrono::milliseconds(10000);
        s.auth = std::move(auth);
        return s;
    }

    std::unique_ptr<fixture::Dovecot> server_;
};

TEST_P(SignInDovecot, SignsInByNameAndByAutoAndTellsAWrongPassword)
{
    const WayCase& way = GetParam();
    for (const mail::pop3::AuthSettings& auth : {mail::pop3::AuthSettings{}, way.explicitSetting}) {
        server_->PutMessage("alice", "Subject: hi\n\nbody\n");
        RecordingSink sink;
        mail::pop3::FetchResult result =
            mail::pop3::Fetch(Settings(auth), {"alice", "pw alice \xc3\xa4"}, {}, sink);
        ASSERT_EQ(result.status, FetchStatus::Ok) << result.detail << " / " << result.serverText;
        EXPECT_EQ(result.mechanism, way.used);
        EXPECT_EQ(result.delivered, 1);
        EXPECT_EQ(server_->MessageCount("alice"), 0u);
    }

    server_->PutMessage("alice", "Subject: stays\n\nbody\n");
    RecordingSink sink;
    mail::pop3::FetchResult wrong =
        mail::pop3::Fetch(Settings(way.explicitSetting), {"alice", "not it"}, {}, sink);
    EXPECT_EQ(wrong.status, FetchStatus::WrongPassword) << wrong.detail;
    EXPECT_EQ(sink.begins, 0);
    EXPECT_EQ(server_->MessageCount("alice"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ways, SignInDovecot, ::testing::ValuesIn(kWays),
                         [](const auto& test) { return std::string(test.param.name); });

class SignInAuto : public SignInDovecot {};

TEST_P(SignInAuto, AutoTakesScramOverPlainAndNamedNeedsAnOffer)
{
    RecordingSink sink;
    mail::pop3::FetchResult result =
        mail::pop3::Fetch(Settings({}), {"alice", "pw alice \xc3\xa4"}, {}, sink);
    ASSERT_EQ(result.status, FetchStatus::Ok) << result.detail;
    EXPECT_EQ(result.mechanism, "SCRAM-SHA-256");

    // A mechanism the server does not list is not tried.
    mail::pop3::FetchResult unlisted = mail::pop3::Fetch(Settings({AuthKind::Mechanism, "CRAM-MD5"}),
                                                         {"alice", "pw alice \xc3\xa4"}, {}, sink);
    EXPECT_EQ(unlisted.status, FetchStatus::SignInUnsupported);
    // The guard that the other tests lean on: in the clear on 127.0.0.2,
    // Dovecot takes no readable sign-in.
    mail::pop3::ServerSettings clear = Settings({AuthKind::Mechanism, "PLAIN"});
    clear.tls = TlsMode::None;
    clear.allowPlaintextPassword = true;
    EXPECT_NE(mail::pop3::Fetch(clear, {"alice", "pw alice \xc3\xa4"}, {}, sink).status, FetchStatus::Ok);
    // The server has no OAuth passdb, and so does not list XOAUTH2.
    mail::pop3::FetchResult oauth =
        mail::pop3::Fetch(Settings({AuthKind::OAuth2, ""}), {"alice", ""}, {}, sink);
    EXPECT_EQ(oauth.status, FetchStatus::SignInUnsupported);
}

INSTANTIATE_TEST_SUITE_P(Offer, SignInAuto,
                         ::testing::Values(WayCase{
                             "ScramAndPlain", "plain login scram-sha-1 scram-sha-256", {}, ""}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
