// Faults that a real server does not produce, played by the scripted server.
#include <mail/pop3/Fetch.h>

#include "PlainTo.h"
#include "RecordingSink.h"

#include <DovecotFixture.h>
#include <FakePop3Server.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

using mail::pop3::FetchStatus;
using testsupport::Expect;
using testsupport::FakePop3Server;
using testsupport::LoginSteps;
using testsupport::PlainTo;
using testsupport::RecordingSink;
using testsupport::Send;
using testsupport::Step;

// The cut-connection test below tells its two modes apart by the address of this array, not by its
// text.
const char kPlainCaps[] = "USER\r\nUIDL\r\nPIPELINING\r\n";

mail::pop3::FetchResult FetchFrom(const mail::pop3::ServerSettings& s, RecordingSink& sink,
                                  const mail::pop3::FetchOptions& options = {})
{
    return mail::pop3::Fetch(s, {"joe", "pw"}, options, sink);
}

// Matches by prefix, so "DELE" finds any deletion. "DELE 1" would also find "DELE 10", which does
// not arise with the few messages scripted here.
bool Saw(const std::vector<std::string>& lines, const std::string& prefix)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; });
}

std::vector<Step> Concat(std::vector<Step> a, const std::vector<Step>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The response code in brackets decides the status, whether USER or PASS was refused. Without a
// code, a refused USER means an unknown user and a refused PASS a wrong password.
TEST(FetchFaults, LoginRefusalsAreTold)
{
    struct Case {
        const char* userReply;
        const char* passReply;  // nullptr: PASS must not be sent
        FetchStatus want;
    };
    const Case cases[] = {
        {"-ERR no such user\r\n", nullptr, FetchStatus::UnknownUser},
        {"-ERR [IN-USE] locked\r\n", nullptr, FetchStatus::MailboxInUse},
        {"-ERR [SYS/TEMP] later\r\n", nullptr, FetchStatus::ServerUnavailable},
        {"+OK\r\n", "-ERR [IN-USE] mailbox locked\r\n", FetchStatus::MailboxInUse},
        {"+OK\r\n", "-ERR [SYS/TEMP] try later\r\n", FetchStatus::ServerUnavailable},
        {"+OK\r\n", "-ERR [SYS/PERM] disabled\r\n", FetchStatus::ServerUnavailable},
        {"+OK\r\n", "-ERR [AUTH] bad\r\n", FetchStatus::WrongPassword},
        {"+OK\r\n", "-ERR invalid password\r\n", FetchStatus::WrongPassword},
    };
    for (bool pipelining : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(pipelining ? "pipelined" : "one at a time");
            // A server that pipelines gets USER and PASS in one flight; one
            // that does not gets PASS only after USER's +OK. The listing waits
            // for the verdict either way.
            const std::string caps = pipelining ? kPlainCaps : "USER\r\nUIDL\r\n";
            std::vector<Step> script = {Send("+OK hi\r\n"), Expect("CAPA"), Send("+OK\r\n" + caps + ".\r\n"),
                                        Expect("USER joe")};
            // The script takes both commands before it answers either, which works only if the
            // client does not wait for the reply to USER.
            if (pipelining)
                script.push_back(Expect("PASS pw"));
            // When USER is refused in the pipelined run, this is the only reply, although PASS has
            // arrived too. The verdict has to come from it without waiting for a second one.
            script.push_back(Send(c.userReply));
            if (c.passReply) {
                if (!pipelining)
                    script.push_back(Expect("PASS pw"));
                script.push_back(Send(c.passReply));
            }
            FakePop3Server server(script);
            RecordingSink sink;
            mail::pop3::FetchResult result = FetchFrom(PlainTo(server), sink);
            auto lines = server.Finish();
            // passReply may be null here; GoogleTest prints a null C string as "(null)".
            EXPECT_EQ(result.status, c.want) << c.userReply << c.passReply;
            EXPECT_FALSE(result.serverText.empty());
            // With pipelining PASS is already out when the refusal comes. Without it, PASS may
            // follow only an accepted USER.
            EXPECT_EQ(Saw(lines, "PASS"), pipelining || c.passReply != nullptr) << c.userReply;
            EXPECT_FALSE(Saw(lines, "UIDL")) << "asked for the listing before the verdict";
            EXPECT_FALSE(Saw(lines, "RETR")) << "went on after a refusal";
            EXPECT_EQ(server.ScriptError(), "");
        }
    }
}

TEST(FetchFaults, EndlessRepliesHitALimit)
{
    // The excess comes at four places: a greeting without a line end, a capability list and a UIDL
    // listing without a closing dot, and a RETR status line. That last one is finite, 3004 bytes
    // with no line end, so it must break the line limit before the end of the connection is
    // noticed.
    const std::vector<std::vector<Step>> scripts = {
        {testsupport::SendEndless("+OK xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx")},
        {Send("+OK hi\r\n"), Expect("CAPA"), Send("+OK\r\n"), testsupport::SendEndless("X-CAP\r\n")},
        Concat(LoginSteps(kPlainCaps, "joe", "pw"),
               {Expect("UIDL"), Send("+OK\r\n"), testsupport::SendEndless("1 abc\r\n")}),
        Concat(LoginSteps(kPlainCaps, "joe", "pw"),
               {Expect("UIDL"), Expect("LIST"), Send("+OK\r\n1 a\r\n.\r\n+OK\r\n1 5\r\n.\r\n"),
                Expect("RETR 1"), Send("+OK " + std::string(3000, 'y'))}),
    };
    for (size_t i = 0; i < scripts.size(); ++i) {
        FakePop3Server server(scripts[i]);
        RecordingSink sink;
        mail::pop3::FetchResult result = FetchFrom(PlainTo(server), sink);
        server.Finish();
        // A broken limit counts as a protocol error, unlike a lost connection, which gives
        // ConnectFailed.
        EXPECT_EQ(result.status, FetchStatus::ProtocolError) << "script " << i;
        // The limit, not the server, ended it.
        EXPECT_LT(server.EndlessBytes(), size_t{64} << 20) << "script " << i;
        EXPECT_TRUE(sink.committed.empty());
    }
}

// Three small messages, pipelined in windows of two; the connection is cut
// at every byte of the server's replies after login in turn.
TEST(FetchFaults, ACutConnectionNeverDeletesWhatWasNotCommitted)
{
    // Answers UIDL and LIST in one string. A size counts the message as sent, without status line
    // and closing dot: "Subject: 1", the empty line and "one" with their CRLFs make 12 + 2 + 5 =
    // 19.
    const std::string listing = "+OK\r\n1 u-1\r\n2 u-2\r\n3 u-3\r\n.\r\n+OK\r\n1 19\r\n2 21\r\n3 21\r\n.\r\n";
    const std::string retr[] = {"+OK\r\nSubject: 1\r\n\r\none\r\n.\r\n",
                                "+OK\r\nSubject: 2\r\n\r\n..two\r\n.\r\n",
                                "+OK\r\nSubject: 3\r\n\r\nthree\r\n.\r\n"};
    const std::string ok = "+OK\r\n";
    // The replies in the order the commands go out with a window of two:
    // pipelined, RETR 3 leaves before the first window's DELEs; without
    // pipelining, after them.
    const std::string pipelined = listing + retr[0] + retr[1] + retr[2] + ok + ok + ok + ok;
    // Made of the same parts in another order, so it is as long as the pipelined string, and one
    // range of cuts fits both.
    const std::string unpipelined = listing + retr[0] + retr[1] + ok + ok + retr[2] + ok + ok;
    mail::pop3::FetchOptions options;
    options.window = 2;
    // The replies come to 160 bytes, so each mode runs 161 times, from nothing sent up to
    // everything sent. Only the last run has no cut.
    for (const char* caps : {kPlainCaps, "USER\r\nUIDL\r\n"})
        for (size_t cut = 0, size = pipelined.size(); cut <= size; ++cut) {
            // Compares addresses, which works because the loop variable points at the array
            // itself.
            const std::string& replies = caps == kPlainCaps ? pipelined : unpipelined;
            auto script = LoginSteps(caps, "joe", "pw");
            // With no byte to send, the script simply closes the connection after the login.
            if (cut == 0)
                script.push_back(testsupport::Close());
            else
                script.push_back(cut < replies.size() ? testsupport::SendAndCut(replies, cut)
                                                      : Send(replies));
            FakePop3Server server(script);
            RecordingSink sink;
            mail::pop3::FetchResult result = FetchFrom(PlainTo(server), sink, options);
            auto lines = server.Finish();
            SCOPED_TRACE(std::string(caps == kPlainCaps ? "pipelined" : "unpipelined") + ", cut at byte " +
                         std::to_string(cut));
            std::set<std::string> committed;
            for (const auto& m : sink.committed)
                committed.insert(m.uidl);
            for (const std::string& line : lines) {
                if (line.rfind("DELE ", 0) == 0) {
                    // "DELE 2" gives "2" and so the UIDL "u-2", which must be among the committed
                    // ones. This is the rule under test: a message may be deleted only after the
                    // sink has committed it.
                    EXPECT_TRUE(committed.count("u-" + line.substr(5))) << line;
                }
            }
            EXPECT_EQ(result.delivered, static_cast<int32_t>(committed.size()));
            EXPECT_FALSE(sink.open) << "a begun message was neither ended nor aborted";
            // Each message begun has one of three ends: committed, ended but still waiting for its
            // window's commit, or aborted. A message counted twice or forgotten breaks the sum.
            EXPECT_EQ(sink.begins, static_cast<int>(sink.committed.size() + sink.ended.size()) + sink.aborts);
            if (cut < replies.size()) {
                // Holds even when only the reply to QUIT is cut short, as the server's
                // confirmation of the deletions is then missing.
                EXPECT_EQ(result.status, FetchStatus::ConnectFailed);
            } else {
                ASSERT_EQ(result.status, FetchStatus::Ok);
                ASSERT_EQ(sink.committed.size(), 3u);
                // Sent as "..two": the doubled dot is reduced to one, and the line ends become LF.
                EXPECT_EQ(sink.committed[1].bytes, "Subject: 2\n\n.two\n");
                EXPECT_TRUE(Saw(lines, "QUIT"));
            }
        }
}

// The server announces no PIPELINING, so a command sent before the previous reply has come breaks
// the script, which the check of ScriptError brings to light.
TEST(FetchFaults, WithoutPipeliningEachCommandWaitsForItsReply)
{
    using testsupport::ExpectAlone;
    auto script = LoginSteps("USER\r\nUIDL\r\n", "joe", "pw");
    for (const Step& step :
         {ExpectAlone("UIDL"), Send("+OK\r\n1 a\r\n2 b\r\n.\r\n"), ExpectAlone("LIST"),
          Send("+OK\r\n1 5\r\n2 5\r\n.\r\n"), ExpectAlone("RETR 1"), Send("+OK\r\none\r\n.\r\n"),
          ExpectAlone("DELE 1"), Send("+OK\r\n"), ExpectAlone("RETR 2"), Send("+OK\r\ntwo\r\n.\r\n"),
          ExpectAlone("DELE 2"), Send("+OK\r\n"), ExpectAlone("QUIT"), Send("+OK\r\n")})
        script.push_back(step);
    FakePop3Server server(script);
    RecordingSink sink;
    mail::pop3::FetchOptions commitEach;
    commitEach.window = 1;  // a Commit and its DELE between the two RETRs
    mail::pop3::FetchResult result = FetchFrom(PlainTo(server), sink, commitEach);
    server.Finish();
    EXPECT_EQ(server.ScriptError(), "");
    EXPECT_EQ(result.status, FetchStatus::Ok);
    EXPECT_EQ(result.delivered, 2);
    // One commit for each window of one message.
    EXPECT_EQ(sink.commits, 2);
}

TEST(FetchFaults, AStallEndsAtTheTimeout)
{
    // The silence falls once before the greeting and once in the middle of a message body. The 8 s
    // stall is far longer than the client's 300 ms.
    const std::vector<std::vector<Step>> scripts = {
        {testsupport::Stall(std::chrono::seconds(8))},
        Concat(LoginSteps(kPlainCaps, "joe", "pw"),
               {Expect("UIDL"), Expect("LIST"), Send("+OK\r\n1 a\r\n.\r\n+OK\r\n1 5\r\n.\r\n"),
                Expect("RETR 1"), Send("+OK\r\nhalf a mess"), testsupport::Stall(std::chrono::seconds(8))}),
    };
    for (const auto& script : scripts) {
        FakePop3Server server(script);
        RecordingSink sink;
        mail::pop3::ServerSettings s = PlainTo(server);
        s.timeout = std::chrono::milliseconds(300);
        // The overall bound after the listing (a timeout plus 5 bytes at
        // this rate) stays far off: the read's own deadline is under test.
        mail::pop3::FetchOptions slowRateAllowed;
        // One byte a second allows 5 s for the 5 listed bytes, so the overall bound lies at about
        // 5.3 s, beyond the 4 s checked below. A fetch that passes was ended by its read deadline.
        slowRateAllowed.minRateBytes = 1;
        auto start = std::chrono::steady_clock::now();
        mail::pop3::FetchResult result = FetchFrom(s, sink, slowRateAllowed);
        auto elapsed = std::chrono::steady_clock::now() - start;
        server.Finish();
        EXPECT_EQ(result.status, FetchStatus::ConnectFailed);
        // Gave up by its own deadline, long before the server would have.
        EXPECT_LT(elapsed, std::chrono::seconds(4));
        // The half message had begun to arrive but must not count as delivered.
        EXPECT_TRUE(sink.committed.empty());
    }
}

// A server that takes the password and then says nothing more (Courier once
// lost the listing that came in the sign-in's flight): the check ends at its
// timeout with the server's last words, not as a failed connection.
TEST(FetchFaults, SilenceAfterAGoodSignInIsAProtocolFailure)
{
    const std::vector<Step> silence = {Expect("UIDL"), testsupport::Stall(std::chrono::seconds(8))};
    // The sign-in by AUTH takes another way through the client than USER and PASS. The wildcard
    // stands for the encoded credentials, which this test does not check.
    const std::vector<Step> sasl = {Send("+OK fake ready\r\n"), Expect("CAPA"),
                                    Send("+OK\r\nSASL PLAIN\r\nUIDL\r\n.\r\n"), Expect("AUTH PLAIN *"),
                                    Send("+OK welcome, joe\r\n")};
    const struct {
        const char* what;
        std::vector<Step> script;
        const char* lastWords;
    } cases[] = {
        {"USER/PASS pipelined", Concat(LoginSteps(kPlainCaps, "joe", "pw"), silence), "logged in"},
        {"USER/PASS", Concat(LoginSteps("USER\r\nUIDL\r\n", "joe", "pw"), silence), "logged in"},
        {"AUTH PLAIN", Concat(sasl, silence), "welcome, joe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakePop3Server server(c.script);
        RecordingSink sink;
        mail::pop3::ServerSettings s = PlainTo(server);
        // Much shorter than the 8 s stall, so it is the client that gives up.
        s.timeout = std::chrono::milliseconds(300);
        mail::pop3::FetchResult result = FetchFrom(s, sink);
        server.Finish();
        EXPECT_EQ(server.ScriptError(), "");
        // Silence in the middle of a message is ConnectFailed in the stall test above. Here the
        // server accepted the sign-in and then left the first command after it unanswered, which
        // is told apart.
        EXPECT_EQ(result.status, FetchStatus::ProtocolError) << result.detail;
        // The reply's text without its "+OK", kept from the sign-in because nothing came after it.
        EXPECT_EQ(result.serverText, c.lastWords);
        EXPECT_NE(result.detail.find("after a good sign-in"), std::string::npos) << result.detail;
    }
}

TEST(FetchFaults, CredentialsWithLineBreaksAreNeverSent)
{
    // A line break would end the command early: the first user name would go out as "USER joe"
    // followed by a command "DELE 1". The NUL in the third password is kept by giving the length,
    // since a plain literal would end before it.
    for (const mail::pop3::Credentials& c :
         {mail::pop3::Credentials{"joe\r\nDELE 1", "pw"}, mail::pop3::Credentials{"joe", "pw\nQUIT"},
          mail::pop3::Credentials{"joe", std::string("p\0w", 3)}}) {
        FakePop3Server server({Send("+OK hi\r\n")});
        RecordingSink sink;
        mail::pop3::FetchResult result = mail::pop3::Fetch(PlainTo(server), c, {}, sink);
        server.Finish();
        EXPECT_EQ(result.status, FetchStatus::BadCredentials);
        // The check comes before the connection is made, so the server does not even see a client.
        EXPECT_FALSE(server.Connected());
    }
}

TEST(FetchFaults, DeliveryFailureDeletesNothingAndStillQuits)
{
    struct Case {
        const char* name;
        bool failBegin, failCommit;
        size_t failWriteAfter;
    };
    // Each case fails one stage of the delivery: when a message is begun, while its bytes are
    // written, or when the window is committed.
    const Case cases[] = {{"begin", true, false, 0}, {"write", false, false, 4}, {"commit", false, true, 0}};
    for (const Case& c : cases) {
        auto script = LoginSteps(kPlainCaps, "joe", "pw");
        // All replies go out at once with no expected commands between them, so one script serves
        // all three failures. There is no reply for a DELE, as none may be sent; the last line
        // answers QUIT.
        script.push_back(Send("+OK\r\n1 a\r\n2 b\r\n.\r\n+OK\r\n1 9\r\n2 9\r\n.\r\n"
                              "+OK\r\nSubject\r\n.\r\n+OK\r\nSubject\r\n.\r\n+OK bye\r\n"));
        FakePop3Server server(script);
        RecordingSink sink;
        sink.failBegin = c.failBegin;
        sink.failCommit = c.failCommit;
        sink.failWriteAfter = c.failWriteAfter;
        mail::pop3::FetchResult result = FetchFrom(PlainTo(server), sink);
        auto lines = server.Finish();
        EXPECT_EQ(result.status, FetchStatus::DeliveryFailed) << c.name;
        // Even when both messages arrived whole, as in the commit case, nothing counts as
        // delivered without a commit.
        EXPECT_EQ(result.delivered, 0) << c.name;
        EXPECT_FALSE(Saw(lines, "DELE")) << c.name;
        // The sink failed, not the connection, so the session is closed in order. With no DELE
        // sent, QUIT removes nothing.
        EXPECT_TRUE(Saw(lines, "QUIT")) << c.name;
        EXPECT_FALSE(sink.open) << c.name;
    }
}

TEST(FetchFaults, AMessageThatIsNotTheListedOneIsStoredAndKeptOnTheServer)
{
    // Messages 1 and 2 come with each other's bytes; 3 is listed as its
    // LF-counted size, which servers are known to do.
    const std::string big = "Subject: big\r\n\r\n" + std::string(3000, 'x') + "\r\n";
    const std::string small = "Subject: small\r\n\r\nhi\r\n";
    const std::string third = "Subject: 3\r\n\r\nthree\r\n";
    auto script = LoginSteps(kPlainCaps, "joe", "pw");
    // The listing gives message 1 the size of the big text and message 2 that of the small one,
    // while the bodies follow the other way round. After them comes one +OK for the single
    // expected DELE and one for QUIT.
    script.push_back(Send("+OK\r\n1 a\r\n2 b\r\n3 c\r\n.\r\n+OK\r\n1 " + std::to_string(big.size()) +
                          "\r\n2 " + std::to_string(small.size()) + "\r\n3 " +
                          std::to_string(third.size() - 4) + "\r\n.\r\n+OK\r\n" + small + ".\r\n+OK\r\n" +
                          big + ".\r\n+OK\r\n" + third + ".\r\n+OK\r\n+OK bye\r\n"));
    FakePop3Server server(script);
    RecordingSink sink;
    mail::pop3::FetchResult result = FetchFrom(PlainTo(server), sink);
    auto lines = server.Finish();
    // A wrong size does not fail the fetch. All three messages are stored, but only one whose size
    // agrees with its listing is deleted, since a swapped body might mean that the listed message
    // was never received.
    EXPECT_EQ(result.status, FetchStatus::Ok) << result.detail;
    EXPECT_EQ(result.delivered, 3);
    EXPECT_EQ(sink.committed.size(), 3u);
    EXPECT_FALSE(Saw(lines, "DELE 1"));
    EXPECT_FALSE(Saw(lines, "DELE 2"));
    EXPECT_TRUE(Saw(lines, "DELE 3"));
    ASSERT_EQ(result.skipped.size(), 2u);
    for (const mail::pop3::SkippedMessage& m : result.skipped)
        EXPECT_TRUE(m.sizeDiffers) << m.number;
    EXPECT_EQ(result.skipped[0].number, 1);
    // The listed size is reported as the server gave it, 3018 bytes for the big text.
    EXPECT_EQ(result.skipped[0].listedSize, static_cast<int64_t>(big.size()));
    // The received size is counted with LF line ends: the small text is 22 bytes on the wire and
    // has three CRLFs, which leaves 19.
    EXPECT_EQ(result.skipped[0].receivedSize, static_cast<int64_t>(small.size() - 3));
}

}  // namespace

namespace {

// Port 0 means implicit TLS on 995, and STLS on 110 only when 995 cannot be
// reached. These need the well-known ports on loopback (root, and free).
TEST(FetchFaults, DefaultPortFallsBackOnlyWhenTlsPortIsClosed)
{
    {
        // 110 is reached, but without STLS the password stays home.
        auto script = std::vector<Step>{Send("+OK hi\r\n"), Expect("CAPA"), Send("+OK\r\nUSER\r\n.\r\n")};
        FakePop3Server on110(script, {}, {}, 110);
        // Port 0 means that the server could not take the well-known port, so the test is skipped
        // and not failed.
        if (on110.Port() == 0)
            GTEST_SKIP() << "port 110 on loopback is not ours to take";
        // Built by hand, because the port and the TLS mode must keep their defaults for the
        // fallback to come into play.
        mail::pop3::ServerSettings s;
        s.host = "127.0.0.1";
        // The permission does not help here: once the client has fallen back to port 110 by
        // itself, it insists on STLS.
        s.allowPlaintextPassword = true;
        s.timeout = std::chrono::milliseconds(2000);
        RecordingSink sink;
        EXPECT_EQ(FetchFrom(s, sink).status, FetchStatus::PlaintextRefused);
        auto lines = on110.Finish();
        EXPECT_EQ(on110.ScriptError(), "");
        // CAPA is the only command that arrived, so not even the user name was sent.
        EXPECT_EQ(lines, (std::vector<std::string>{"CAPA"}));
    }
    {
        // 995 answers, but not with TLS: a failure, never a quiet downgrade.
        FakePop3Server on995({Send("+OK this is not TLS\r\n")}, {}, {}, 995);
        FakePop3Server on110({Send("+OK hi\r\n")}, {}, {}, 110);
        if (on995.Port() == 0 || on110.Port() == 0)
            GTEST_SKIP() << "ports 995 and 110 on loopback are not ours to take";
        mail::pop3::ServerSettings s;
        s.host = "127.0.0.1";
        s.allowPlaintextPassword = true;
        s.timeout = std::chrono::milliseconds(2000);
        RecordingSink sink;
        EXPECT_EQ(FetchFrom(s, sink).status, FetchStatus::TlsFailed);
        on995.Finish();
        on110.Finish();
        // A server listens on 110 and would have answered, so its staying unvisited shows that the
        // client did not try the fallback.
        EXPECT_FALSE(on110.Connected());
    }
}

}  // namespace
