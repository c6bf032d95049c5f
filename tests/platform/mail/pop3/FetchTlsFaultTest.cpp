// TLS faults: each must end the fetch before the user name is sent.
#include <mail/pop3/Fetch.h>

#include "RecordingSink.h"

#include <DovecotFixture.h>
#include <FakePop3Server.h>
#include <Scoped.h>
#include <gtest/gtest.h>
#include <posix/Io.h>

#include <algorithm>
#include <filesystem>
#include <thread>

namespace {

using mail::pop3::FetchStatus;
using mail::pop3::TlsMode;
using testsupport::Expect;
using testsupport::FakePop3Server;
using testsupport::RecordingSink;
using testsupport::Send;
using testsupport::Step;

// Certificates made once for the suite: one for localhost, one for a
// different host name.
class TlsFaults : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new testsupport::ScratchDir("tls");
        std::string error;
        ok_ = fixture::MakeSelfSignedCertificate(Cert("local"), Key("local"), "localhost",
                                                 "DNS:localhost,IP:127.0.0.1", &error) &&
              fixture::MakeSelfSignedCertificate(Cert("other"), Key("other"), "other.example",
                                                 "DNS:other.example", &error);
    }
    static void TearDownTestSuite() { delete dir_; }
    void SetUp() override { ASSERT_TRUE(ok_) << "cannot make test certificates"; }

    static std::string Cert(const char* name) { return dir_->Path() + "/" + name + ".pem"; }
    static std::string Key(const char* name) { return dir_->Path() + "/" + name + ".key"; }

    static mail::pop3::ServerSettings To(const FakePop3Server& server, TlsMode mode, std::string caFile)
    {
        mail::pop3::ServerSettings s;
        s.host = "localhost";
        s.port = server.Port();
        s.tls = mode;
        s.caFile = std::move(caFile);
        s.timeout = std::chrono::milliseconds(2000);
        return s;
    }

    static inline testsupport::ScratchDir* dir_ = nullptr;
    static bool ok_;
};

bool TlsFaults::ok_ = false;

bool SawCredentials(const std::vector<std::string>& lines)
{
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("USER", 0) == 0 || l.rfind("PASS", 0) == 0;
    });
}

const std::vector<Step> kStlsOffered = {Send("+OK hi\r\n"), Expect("CAPA"),
                                        Send("+OK\r\nUSER\r\nSTLS\r\n.\r\n"), Expect("STLS")};

TEST_F(TlsFaults, BadCertificatesFailBeforeTheUserName)
{
    struct Case {
        const char* name;
        const char* served;   // the certificate the server shows
        const char* trusted;  // the CA file the client trusts; nullptr: system store
        bool implicit;
    };
    const Case cases[] = {
        {"other host, implicit", "other", "other", true},
        {"other host, STLS", "other", "other", false},
        {"untrusted, implicit", "local", nullptr, true},
        {"untrusted, STLS", "local", nullptr, false},
    };
    for (const Case& c : cases) {
        std::vector<Step> script;
        if (c.implicit) {
            script = {testsupport::StartTls(), Send("+OK hi\r\n")};
        } else {
            script = kStlsOffered;
            script.push_back(Send("+OK go\r\n"));
            script.push_back(testsupport::StartTls());
        }
        FakePop3Server server(script, Cert(c.served), Key(c.served));
        RecordingSink sink;
        mail::pop3::FetchResult result =
            mail::pop3::Fetch(To(server, c.implicit ? TlsMode::Implicit : TlsMode::StartTls,
                                 c.trusted ? Cert(c.trusted) : std::string()),
                              {"joe", "pw"}, {}, sink);
        auto lines = server.Finish();
        EXPECT_EQ(result.status, FetchStatus::CertificateFailed) << c.name;
        EXPECT_FALSE(SawCredentials(lines)) << c.name;
    }
}

TEST_F(TlsFaults, TrustedCertificateWorks)
{
    // The counterpart of the cases above: the same script with the right
    // trust anchor logs in over TLS.
    std::vector<Step> script = kStlsOffered;
    script.push_back(Send("+OK go\r\n"));
    script.push_back(testsupport::StartTls());
    script.push_back(Expect("CAPA"));
    script.push_back(Send("+OK\r\nUSER\r\n.\r\n"));
    script.push_back(Expect("USER joe"));
    script.push_back(Send("+OK\r\n"));
    script.push_back(Expect("PASS pw"));
    script.push_back(Send("-ERR [AUTH] no\r\n"));
    FakePop3Server server(script, Cert("local"), Key("local"));
    RecordingSink sink;
    mail::pop3::FetchResult result =
        mail::pop3::Fetch(To(server, TlsMode::StartTls, Cert("local")), {"joe", "pw"}, {}, sink);
    server.Finish();
    EXPECT_EQ(result.status, FetchStatus::WrongPassword);
    EXPECT_EQ(server.ScriptError(), "");
}

TEST_F(TlsFaults, DataInjectedAfterStlsIsRefused)
{
    std::vector<Step> script = kStlsOffered;
    // One write: the +OK and a forged reply meant to be read after the handshake.
    script.push_back(Send("+OK go\r\n+OK forged\r\n"));
    script.push_back(testsupport::StartTls());
    FakePop3Server server(script, Cert("local"), Key("local"));
    RecordingSink sink;
    mail::pop3::FetchResult result =
        mail::pop3::Fetch(To(server, TlsMode::StartTls, Cert("local")), {"joe", "pw"}, {}, sink);
    auto lines = server.Finish();
    EXPECT_EQ(result.status, FetchStatus::TlsFailed);
    EXPECT_FALSE(SawCredentials(lines));
}

TEST_F(TlsFaults, NothingOfTheClearTextGreetingOrCapaChoosesTheMechanism)
{
    // A man in the middle adds an APOP timestamp and a SASL line to what is
    // read in the clear; inside TLS the server offers USER only.
    std::vector<Step> script = {Send("+OK hi <4711.1234@mitm.example>\r\n"),
                                Expect("CAPA"),
                                Send("+OK\r\nUSER\r\nSTLS\r\nSASL CRAM-MD5\r\n.\r\n"),
                                Expect("STLS"),
                                Send("+OK go\r\n"),
                                testsupport::StartTls(),
                                Expect("CAPA"),
                                Send("+OK\r\nUSER\r\n.\r\n"),
                                Expect("USER joe"),
                                Send("+OK\r\n"),
                                Expect("PASS pw"),
                                Send("-ERR [AUTH] no\r\n")};
    FakePop3Server server(script, Cert("local"), Key("local"));
    RecordingSink sink;
    mail::pop3::FetchResult result =
        mail::pop3::Fetch(To(server, TlsMode::StartTls, Cert("local")), {"joe", "pw"}, {}, sink);
    auto lines = server.Finish();
    EXPECT_EQ(server.ScriptError(), "");
    EXPECT_EQ(result.status, FetchStatus::WrongPassword);
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [](const std::string& l) { return l.rfind("APOP", 0) == 0 || l.rfind("AUTH", 0) == 0; }),
              0);
}

TEST_F(TlsFaults, APortThatSpeaksTlsAtOnceIsFoundWithoutASetting)
{
    // An implicit-TLS server on a port other than 995 waits for our
    // ClientHello; no plaintext greeting will ever come.
    FakePop3Server server({testsupport::StartTls(), Send("+OK secured\r\n"), Expect("CAPA"),
                           Send("+OK\r\nUSER\r\nUIDL\r\n.\r\n"), Expect("USER joe"), Send("+OK\r\n"),
                           Expect("PASS pw"), Send("+OK\r\n"), Expect("UIDL"), Send("+OK\r\n.\r\n"),
                           Expect("LIST"), Send("+OK\r\n.\r\n"), Expect("QUIT"), Send("+OK\r\n")},
                          Cert("local"), Key("local"));
    RecordingSink sink;
    mail::pop3::FetchResult result =
        mail::pop3::Fetch(To(server, TlsMode::StartTls, Cert("local")), {"joe", "pw"}, {}, sink);
    server.Finish();
    EXPECT_EQ(server.ScriptError(), "");
    EXPECT_EQ(result.status, FetchStatus::Ok);
    EXPECT_NE(result.detail.find("tls = implicit"), std::string::npos) << result.detail;
}

// A server that stays silent during the handshake is a failed connection,
// not a TLS fault; a cancel that fires meanwhile ends it as Cancelled.
TEST_F(TlsFaults, ASilentHandshakeEndsAtItsTimeoutOrItsCancel)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds timeout;
        bool cancel;
        FetchStatus want;
    };
    const Case cases[] = {
        {"timed out", std::chrono::milliseconds(300), false, FetchStatus::ConnectFailed},
        {"cancelled", std::chrono::milliseconds(20000), true, FetchStatus::Cancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePop3Server server({testsupport::Stall(std::chrono::seconds(30))});
        mail::pop3::ServerSettings s = To(server, TlsMode::Implicit, Cert("local"));
        s.timeout = c.timeout;
        posix::Trigger stop;
        mail::pop3::FetchOptions options;
        options.cancel = {stop.AsWatch()};
        std::thread canceller([&] {
            if (!c.cancel)
                return;
            // Fired once the client is connected, so it meets the handshake.
            for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                 !server.Connected() && std::chrono::steady_clock::now() < until;)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            stop.Fire();
        });
        RecordingSink sink;
        mail::pop3::FetchResult result = mail::pop3::Fetch(s, {"joe", "pw"}, options, sink);
        canceller.join();
        auto lines = server.Finish();
        EXPECT_EQ(result.status, c.want) << result.detail;
        EXPECT_TRUE(result.serverText.empty());
        EXPECT_FALSE(SawCredentials(lines));
    }
}

TEST_F(TlsFaults, NoStlsOfferedMeansNoPassword)
{
    struct Case {
        TlsMode mode;
        bool allowPlaintext;
        FetchStatus want;
    };
    // No handshake ran, so it is not a TLS failure; and allowing a plaintext
    // password takes effect only where no TLS is asked for at all.
    const Case cases[] = {
        {TlsMode::StartTls, false, FetchStatus::PlaintextRefused},
        {TlsMode::StartTls, true, FetchStatus::PlaintextRefused},
        {TlsMode::Auto, false, FetchStatus::PlaintextRefused},
        {TlsMode::Auto, true, FetchStatus::PlaintextRefused},
    };
    for (const Case& c : cases) {
        FakePop3Server server({Send("+OK hi\r\n"), Expect("CAPA"), Send("+OK\r\nUSER\r\nUIDL\r\n.\r\n")});
        mail::pop3::ServerSettings s = To(server, c.mode, {});
        s.allowPlaintextPassword = c.allowPlaintext;
        RecordingSink sink;
        mail::pop3::FetchResult result = mail::pop3::Fetch(s, {"joe", "pw"}, {}, sink);
        auto lines = server.Finish();
        EXPECT_EQ(result.status, c.want);
        EXPECT_FALSE(SawCredentials(lines));
    }
}

}  // namespace

namespace {

// The server hangs up while pipelined commands are still going out over TLS:
// OpenSSL's write to the dead socket must end the fetch, not the process
// (SIGPIPE is left at its default here, as in a program that never set it).
TEST_F(TlsFaults, ServerHangingUpDuringPipelinedWritesIsAnError)
{
    std::vector<Step> script = {testsupport::StartTls()};
    for (const Step& step : testsupport::LoginSteps("USER\r\nUIDL\r\nPIPELINING\r\n", "joe", "pw"))
        script.push_back(step);
    for (const Step& step :
         {Expect("UIDL"), Expect("LIST"),
          Send("+OK\r\n1 a\r\n2 b\r\n3 c\r\n.\r\n+OK\r\n1 5\r\n2 5\r\n3 5\r\n.\r\n"), Expect("RETR 1"),
          Expect("RETR 2"), Send("+OK\r\none\r\n.\r\n+OK\r\ntwo\r\n.\r\n"), testsupport::Close()})
        script.push_back(step);
    FakePop3Server server(script, Cert("local"), Key("local"));
    mail::pop3::ServerSettings s = To(server, TlsMode::Implicit, Cert("local"));
    mail::pop3::FetchOptions options;
    options.window = 2;
    RecordingSink sink;
    mail::pop3::FetchResult result = mail::pop3::Fetch(s, {"joe", "pw"}, options, sink);
    server.Finish();
    EXPECT_EQ(result.status, FetchStatus::ConnectFailed);
    EXPECT_LE(result.delivered, 2);
}

}  // namespace
