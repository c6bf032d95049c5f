// Sign-in faults that Dovecot will not produce, played by the scripted
// server, and the choice of a way to sign in from what a server offers.
#include <mail/pop3/Fetch.h>

#include "Base64.h"
#include "OAuthSasl.h"
#include "Pop3Session.h"
#include "PlainTo.h"
#include "RecordingSink.h"
#include "SignIn.h"

#include <FakePop3Server.h>
#include <DovecotFixture.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace {

using mail::pop3::AuthKind;
using mail::pop3::FetchStatus;
using testsupport::Expect;
using testsupport::FakePop3Server;
using testsupport::PlainTo;
using testsupport::Send;
using testsupport::Step;

// PlainTo, signing in with OAuth 2.0 with no preset provider.
mail::pop3::ServerSettings OAuthTo(const FakePop3Server& server)
{
    // Only the way of signing in changes; host, port and the rest stay as PlainTo set them.
    mail::pop3::ServerSettings s = PlainTo(server);
    s.auth = {AuthKind::OAuth2, ""};
    return s;
}

// Builds the opening of a session as script steps: greeting, CAPA, capability list. Each line in
// caps must end in CRLF, because the closing dot is appended directly: "USER\r\n" becomes
// "+OK\r\nUSER\r\n.\r\n". Without that CRLF the dot would join the last capability and the
// multi-line reply would never end.
std::vector<Step> Greeted(const std::string& caps, const std::string& greeting = "+OK hi")
{
    return {Send(greeting + "\r\n"), Expect("CAPA"), Send("+OK\r\n" + caps + ".\r\n")};
}

// The first list is taken by value and grown, so a shared script such as kEmptyMailbox can be
// passed without being changed.
std::vector<Step> Concat(std::vector<Step> a, const std::vector<Step>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Matches from the start of a line only, so "AUTH" finds "AUTH XOAUTH2 ..." but not a line with
// AUTH further in. No lines gives false.
bool Saw(const std::vector<std::string>& lines, const std::string& prefix)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; });
}

// An empty mailbox after the sign-in.
const std::vector<Step> kEmptyMailbox = {Expect("UIDL"),       Send("+OK\r\n.\r\n"), Expect("LIST"),
                                         Send("+OK\r\n.\r\n"), Expect("QUIT"),       Send("+OK bye\r\n")};

// Each case plays one script to one Fetch, then checks the status it maps to and searches the
// client's lines for a second attempt.
TEST(SignInFaults, RefusalsAndBadExchangesAreToldAndNeverRetriedWeaker)
{
    struct Case {
        const char* name;
        std::vector<Step> script;
        FetchStatus want;
    };
    // PLAIN and USER stand beside SCRAM so that a client falling back after a failure would have
    // something weaker to try.
    const std::string scram = "SASL SCRAM-SHA-256 PLAIN\r\nUSER\r\n";
    // The first two cases differ only in the -ERR line, which alone must separate an unsupported
    // mechanism from a wrong password. A challenge that does not decode is cancelled with "*";
    // after the 9000-character one the script waits for nothing more. In the bogus SCRAM case the
    // message is well formed, but a server's nonce has to begin with the client's own, and
    // "foreign" does not.
    const Case cases[] = {
        {"listed, then refused",
         Concat(Greeted(scram), {Expect("AUTH SCRAM-SHA-256 *"), Send("-ERR Unsupported mechanism\r\n")}),
         FetchStatus::SignInUnsupported},
        {"password refused",
         Concat(Greeted(scram), {Expect("AUTH SCRAM-SHA-256 *"), Send("-ERR [AUTH] no\r\n")}),
         FetchStatus::WrongPassword},
        {"challenge not base64",
         Concat(Greeted("SASL CRAM-MD5\r\n"),
                {Expect("AUTH CRAM-MD5"), Send("+ not*base64!\r\n"), Expect("*")}),
         FetchStatus::ProtocolError},
        {"challenge too long",
         Concat(Greeted("SASL CRAM-MD5\r\n"),
                {Expect("AUTH CRAM-MD5"), Send("+ " + std::string(9000, 'A') + "\r\n")}),
         FetchStatus::ProtocolError},
        {"bogus SCRAM server",
         Concat(Greeted(scram),
                {Expect("AUTH SCRAM-SHA-256 *"),
                 Send("+ " + mail::pop3::EncodeBase64("r=foreign,s=AAAA,i=4096") + "\r\n"), Expect("*")}),
         FetchStatus::SignInFailed},
        {"login delay",
         Concat(
             Greeted("USER\r\nLOGIN-DELAY 900\r\n"),
             {Expect("USER joe"), Send("+OK\r\n"), Expect("PASS pw"), Send("-ERR [LOGIN-DELAY] wait\r\n")}),
         FetchStatus::LoginDelay},
        {"nothing we know", Greeted("SASL GSSAPI\r\n"), FetchStatus::SignInUnsupported},
    };
    for (const Case& c : cases) {
        FakePop3Server server(c.script);
        testsupport::RecordingSink sink;
        mail::pop3::FetchResult result = mail::pop3::Fetch(PlainTo(server), {"joe", "pw"}, {}, sink);
        auto lines = server.Finish();
        EXPECT_EQ(result.status, c.want) << c.name << ": " << result.detail;
        EXPECT_EQ(server.ScriptError(), "") << c.name;
        // One way was tried, and nothing after it.
        EXPECT_FALSE(Saw(lines, "AUTH PLAIN")) << c.name;
        // UIDL is what a client sends first once signed in, as in kEmptyMailbox, so its absence
        // shows that no failed exchange passed for a sign-in.
        EXPECT_FALSE(Saw(lines, "UIDL")) << c.name;
        // The delay case signs in with USER itself, so the check for a fallback to USER cannot
        // apply. Its 900 seconds can only come from the capability list, since the -ERR line
        // carries no number.
        if (c.want != FetchStatus::LoginDelay) {
            EXPECT_FALSE(Saw(lines, "USER")) << c.name;
        } else {
            EXPECT_EQ(result.loginDelaySeconds, 900) << c.name;
        }
    }
}

// A client that would answer forever: the exchange must end it.
class EchoClient : public mail::pop3::SaslClient {
public:
    const std::string& Name() const override { return name_; }
    // The server speaks first, so AUTH carries no initial response and Start has nothing to give.
    bool ClientFirst() const override { return false; }
    mail::pop3::SaslResponse Start() override { return mail::Secret(); }
    // Answers each challenge without ever finishing or failing, which leaves the session's own
    // round limit as the only end.
    mail::pop3::SaslResponse Step(std::string_view) override { return mail::Secret("again"); }

private:
    // A member, because Name returns a reference that must outlive the call.
    std::string name_ = "X-ECHO";
};

TEST(SignInFaults, AnEndlessChallengeExchangeIsCancelled)
{
    FakePop3Server server({Send("+OK hi\r\n"), Expect("AUTH X-ECHO"), testsupport::SendEndless("+ \r\n")});
    {
        // The connection moves into a session that lives only in this block, so it is destroyed
        // before Finish is called on a server that would go on sending.
        mail::pop3::ConnectResult connected =
            mail::pop3::ConnectTcp("127.0.0.1", server.Port(), std::chrono::milliseconds(2000));
        ASSERT_TRUE(connected.Ok()) << connected.Failure().detail;
        mail::pop3::Pop3Session session(connected.TakeValue(), std::chrono::milliseconds(2000));
        // The greeting has to be read before Authenticate, or it would be taken for the reply to
        // AUTH.
        ASSERT_TRUE(session.Greeting().Ok());
        EchoClient client;
        mail::pop3::Outcome outcome = session.Authenticate(client);
        ASSERT_FALSE(outcome.Ok());
        EXPECT_EQ(outcome.Failure().status, FetchStatus::ProtocolError) << outcome.Failure().detail;
    }
    auto lines = server.Finish();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "*");
    // One AUTH line, one answer for each permitted round, and the final "*": a limit of N rounds
    // gives N + 2 lines.
    EXPECT_EQ(static_cast<int>(lines.size()), 1 + mail::pop3::kMaxSaslRounds + 1);
}

// A refused token is reported in a JSON challenge that must be answered
// (XOAUTH2: an empty line, OAUTHBEARER: %x01) before the -ERR; the fetch
// then asks for a fresh token once and signs in with it.
class ScriptedTokens : public mail::pop3::TokenSource {
public:
    // The flag alone picks the token, so "fresh" appears only if the fetch says that the last one
    // was refused. Each call is recorded, which lets the tests check both how many there were and
    // what they asked.
    mail::pop3::TokenResult AccessToken(bool refused) override
    {
        calls.push_back(refused);
        return mail::pop3::TokenResult{FetchStatus::Ok, refused ? "fresh" : "stale", {}};
    }
    std::vector<bool> calls;
};

TEST(SignInFaults, ARefusedTokenIsReplacedOnceInTheSameSession)
{
    struct Case {
        const char* mechanism;
        std::string error;   // the challenge's JSON
        const char* answer;  // what the client says to it as RFC 7628 describes
        // The port is passed in because an OAUTHBEARER response contains it; XOAUTH2 ignores it.
        // The lambdas below capture nothing, as conversion to a plain function pointer requires.
        mail::Secret (*response)(const mail::Secret& token, uint16_t port);
    };
    const Case cases[] = {
        {"XOAUTH2", R"({"status":"401","schemes":"bearer","scope":"https://mail.google.com/"})", "",
         [](const mail::Secret& t, uint16_t) { return mail::pop3::XOAuth2Response("joe", t); }},
        {"OAUTHBEARER", R"({"status":"invalid_token"})", "AQ==",
         [](const mail::Secret& t, uint16_t port) {
             return mail::pop3::OAuthBearerResponse("joe", t, "127.0.0.1", port);
         }},
    };
    // "*" by default: the exchange ends at once (measured, OAuthSasl.h).
    for (mail::pop3::ErrorAnswer answer : {mail::pop3::ErrorAnswer::Cancel, mail::pop3::ErrorAnswer::Rfc7628})
        for (const Case& c : cases) {
            mail::pop3::SetErrorAnswer(answer);
            // The expected OAUTHBEARER line contains the port, so the port must be known before
            // the script is built, and the script before the server starts. Another process may
            // take the port in between, hence the check on Port below.
            const uint16_t port = fixture::FreeLoopbackPort();
            const std::string auth = std::string("AUTH ") + c.mechanism + " ";
            // The stale token is sent, refused by challenge and then by -ERR; the second AUTH
            // follows on the same connection, with no new greeting or CAPA. Comparing whole
            // encoded responses proves which token went out each time.
            auto script =
                Concat(Concat(Greeted(std::string("SASL ") + c.mechanism + "\r\nUIDL\r\n"),
                              {Expect(auth + mail::pop3::EncodeBase64(c.response("stale", port).View())),
                               Send("+ " + mail::pop3::EncodeBase64(c.error) + "\r\n"),
                               Expect(answer == mail::pop3::ErrorAnswer::Cancel ? "*" : c.answer),
                               Send("-ERR [AUTH] Authentication failed.\r\n"),
                               Expect(auth + mail::pop3::EncodeBase64(c.response("fresh", port).View())),
                               Send("+OK in\r\n")}),
                       kEmptyMailbox);
            FakePop3Server server(script, {}, {}, port);
            ASSERT_NE(server.Port(), 0) << "port taken meanwhile";
            ScriptedTokens tokens;
            testsupport::RecordingSink sink;
            mail::pop3::FetchResult result =
                mail::pop3::Fetch(OAuthTo(server), {"joe", "", &tokens}, {}, sink);
            server.Finish();
            // The answer is set through a free function and outlasts this fetch. The next test
            // scripts "*", so the default is put back.
            mail::pop3::SetErrorAnswer(mail::pop3::ErrorAnswer::Cancel);
            EXPECT_EQ(result.status, FetchStatus::Ok) << c.mechanism << ": " << result.detail;
            EXPECT_EQ(result.mechanism, c.mechanism);
            EXPECT_EQ(server.ScriptError(), "") << c.mechanism;
            // The first request is an ordinary one, the second says that the token was refused; a
            // third entry would mean more than one replacement.
            EXPECT_EQ(tokens.calls, (std::vector<bool>{false, true})) << c.mechanism;
        }
}

TEST(SignInFaults, ASecondRefusalIsSignInFailedAndNoTokenIsSignInNeeded)
{
    const std::string refused = "+ " + mail::pop3::EncodeBase64(R"({"status":"401"})") + "\r\n";
    // Both tokens are refused here. The fetch must stop after the second with SignInFailed,
    // although the same [AUTH] code means WrongPassword for a password sign-in.
    FakePop3Server server(
        Concat(Greeted("SASL XOAUTH2\r\n"),
               {Expect("AUTH XOAUTH2 *"), Send(refused), Expect("*"), Send("-ERR [AUTH] no\r\n"),
                Expect("AUTH XOAUTH2 *"), Send(refused), Expect("*"), Send("-ERR [AUTH] no\r\n")}));
    ScriptedTokens tokens;
    testsupport::RecordingSink sink;
    mail::pop3::FetchResult twice = mail::pop3::Fetch(OAuthTo(server), {"joe", "", &tokens}, {}, sink);
    server.Finish();
    EXPECT_EQ(twice.status, FetchStatus::SignInFailed);
    EXPECT_EQ(tokens.calls.size(), 2u);

    // With no token source, the fetch has to give up after reading the capabilities, before it
    // sends AUTH.
    FakePop3Server none(Greeted("SASL XOAUTH2\r\n"));
    mail::pop3::FetchResult without = mail::pop3::Fetch(OAuthTo(none), {"joe", ""}, {}, sink);
    auto lines = none.Finish();
    EXPECT_EQ(without.status, FetchStatus::SignInNeeded);
    EXPECT_FALSE(Saw(lines, "AUTH"));
}

TEST(SignInFaults, Utf8IsAskedForWhereOffered)
{
    // UTF8 has to come before USER, because the name and password that follow may then be UTF-8.
    FakePop3Server server(Concat(Greeted("UTF8 USER\r\nUSER\r\nUIDL\r\n"),
                                 Concat({Expect("UTF8"), Send("+OK UTF8 enabled\r\n"), Expect("USER joe"),
                                         Send("+OK\r\n"), Expect("PASS pw"), Send("+OK\r\n")},
                                        kEmptyMailbox)));
    testsupport::RecordingSink sink;
    mail::pop3::FetchResult result = mail::pop3::Fetch(PlainTo(server), {"joe", "pw"}, {}, sink);
    server.Finish();
    EXPECT_EQ(result.status, FetchStatus::Ok) << result.detail;
    EXPECT_EQ(server.ScriptError(), "");
}

TEST(SignInChoice, TakesTheStrongestOfferedAndRefusesReadableInTheClear)
{
    using mail::pop3::SignInOffer;
    // Channel binding exists only inside TLS, so binding is masked by secure: an offer in the
    // clear has none, even with the argument left at true. USER is on unless a case clears it.
    auto offer = [](std::vector<std::string> sasl, bool secure, bool apop = false, bool binding = true) {
        SignInOffer o;
        o.caps.answered = true;
        o.caps.user = true;
        o.caps.sasl = std::move(sasl);
        o.secure = secure;
        o.binding = secure && binding;
        o.apop = apop;
        return o;
    };
    struct Case {
        const char* name;
        mail::pop3::AuthSettings auth;
        SignInOffer offer;
        FetchStatus status;
        const char* mechanism;
    };
    // The weakest names come first, so taking the first one listed would give PLAIN and fail.
    const std::vector<std::string> all = {"PLAIN",
                                          "LOGIN",
                                          "CRAM-MD5",
                                          "SCRAM-SHA-1",
                                          "SCRAM-SHA-256",
                                          "SCRAM-SHA-1-PLUS",
                                          "SCRAM-SHA-256-PLUS"};
    // Empty settings mean an automatic choice. Going down the rows, each takes away the winner
    // above: SCRAM with binding, SCRAM, CRAM-MD5, APOP, PLAIN, USER. In the clear APOP still
    // passes, since it sends a digest, while PLAIN, LOGIN, USER and OAuth tokens are refused as
    // readable. A way chosen by name is never swapped for another; if it is not offered, the
    // result is SignInUnsupported.
    const Case cases[] = {
        {"PLUS first", {}, offer(all, true), FetchStatus::Ok, "SCRAM-SHA-256-PLUS"},
        {"no binding, no PLUS", {}, offer(all, true, false, false), FetchStatus::Ok, "SCRAM-SHA-256"},
        {"SCRAM-1 over CRAM",
         {},
         offer({"CRAM-MD5", "SCRAM-SHA-1", "PLAIN"}, true),
         FetchStatus::Ok,
         "SCRAM-SHA-1"},
        {"CRAM over APOP", {}, offer({"CRAM-MD5", "PLAIN"}, true, true), FetchStatus::Ok, "CRAM-MD5"},
        {"APOP over PLAIN", {}, offer({"PLAIN"}, true, true), FetchStatus::Ok, "APOP"},
        {"PLAIN over USER", {}, offer({"PLAIN", "LOGIN"}, true), FetchStatus::Ok, "PLAIN"},
        {"USER last", {}, offer({}, true), FetchStatus::Ok, "USER"},
        {"APOP in the clear", {}, offer({"PLAIN"}, false, true), FetchStatus::Ok, "APOP"},
        {"PLAIN in the clear", {}, offer({"PLAIN"}, false), FetchStatus::PlaintextRefused, ""},
        {"SASL without USER",
         {},
         [&] {
             // USER has to be cleared by hand, or it would remain as a way to sign in beside the
             // unknown GSSAPI.
             auto o = offer({"GSSAPI"}, true);
             o.caps.user = false;
             return o;
         }(),
         FetchStatus::SignInUnsupported,
         ""},
        {"named, not offered",
         {AuthKind::Mechanism, "CRAM-MD5"},
         offer({"PLAIN"}, true),
         FetchStatus::SignInUnsupported,
         ""},
        {"named PLUS, no binding",
         {AuthKind::Mechanism, "SCRAM-SHA-256-PLUS"},
         offer(all, true, false, false),
         FetchStatus::SignInUnsupported,
         ""},
        {"named LOGIN in the clear",
         {AuthKind::Mechanism, "LOGIN"},
         offer(all, false),
         FetchStatus::PlaintextRefused,
         ""},
        {"USER in the clear", {AuthKind::User, ""}, offer({}, false), FetchStatus::PlaintextRefused, ""},
        {"APOP without timestamp", {AuthKind::Apop, ""}, offer({}, true), FetchStatus::SignInUnsupported, ""},
        {"OAuth prefers OAUTHBEARER",
         {AuthKind::OAuth2, ""},
         offer({"XOAUTH2", "OAUTHBEARER"}, true),
         FetchStatus::Ok,
         "OAUTHBEARER"},
        {"OAuth XOAUTH2",
         {AuthKind::OAuth2, ""},
         offer({"PLAIN", "XOAUTH2"}, true),
         FetchStatus::Ok,
         "XOAUTH2"},
        {"OAuth token in the clear",
         {AuthKind::OAuth2, ""},
         offer({"XOAUTH2"}, false),
         FetchStatus::PlaintextRefused,
         ""},
        {"OAuth not offered", {AuthKind::OAuth2, ""}, offer(all, true), FetchStatus::SignInUnsupported, ""},
    };
    for (const Case& c : cases) {
        posix::Result<mail::pop3::SignInPlan, mail::pop3::Failure> plan =
            mail::pop3::ChooseSignIn(c.auth, c.offer);
        EXPECT_EQ(plan.Ok() ? FetchStatus::Ok : plan.Failure().status, c.status) << c.name;
        // A refused plan has no mechanism to read; the empty names in those rows are never
        // compared.
        if (plan.Ok()) {
            EXPECT_EQ(plan.Value().mechanism, c.mechanism) << c.name;
        }
    }
}

TEST(SignInEncodings, Base64IsStrictAndOAuthResponsesAreExact)
{
    const std::pair<const char*, const char*> good[] = {
        {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"AQ==", "\x01"}};
    for (const auto& [text, bytes] : good) {
        auto decoded = mail::pop3::DecodeBase64(text);
        EXPECT_TRUE(decoded) << text;
        // ValueOr gives "" for a failure too, so the check above is what tells a failed decode
        // from an empty result.
        EXPECT_EQ(decoded.ValueOr(""), bytes) << text;
        EXPECT_EQ(mail::pop3::EncodeBase64(bytes), text);
    }
    // Beyond padding and stray characters, strict means that unused low bits must be zero: "f" is
    // "Zg==", and "Zh==" differs only in a bit that belongs to no byte. "Zm9=" fails beside "Zm8="
    // for the same reason.
    for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm 9", "Zm9v\r", "**=="})
        EXPECT_FALSE(mail::pop3::DecodeBase64(bad)) << bad;

    // A token's parts: the URL alphabet, no padding, a tail's spare bits ignored.
    const std::pair<const char*, const char*> url[] = {
        {"", ""}, {"Zg", "f"}, {"Zm8", "fo"}, {"-_8", "\xfb\xff"}};
    for (const auto& [text, bytes] : url)
        EXPECT_EQ(mail::pop3::DecodeBase64Url(text).ValueOr("(failed)"), bytes) << text;
    // Padding, the standard alphabet's "+" and "/", and blanks are each refused.
    for (const char* bad : {"Zg==", "+/", "Zm 9"})
        EXPECT_FALSE(mail::pop3::DecodeBase64Url(bad)) << bad;

    // The literal is split after \x01 because a hex escape takes in each hex digit that follows:
    // "\x01auth" would start with the byte 0x1a.
    EXPECT_EQ(mail::pop3::XOAuth2Response("a@b", "tok").View(), "user=a@b\x01"
                                                                "auth=Bearer tok\x01\x01");
    // A comma ends a field in this header, so the name's own comma and equals sign are written =2C
    // and =3D.
    EXPECT_EQ(mail::pop3::OAuthBearerResponse("a,b=c", "tok", "mx", 995).View(),
              "n,a=a=2Cb=3Dc,\x01host=mx\x01port=995\x01"
              "auth=Bearer tok\x01\x01");
    EXPECT_EQ(mail::pop3::EncodeSecretBase64("foob").View(), "Zm9vYg==");
    EXPECT_EQ(mail::pop3::ReadTokenError(R"({"status":"invalid_token"})"), mail::pop3::TokenVerdict::Refused);
    EXPECT_EQ(mail::pop3::ReadTokenError(R"({"status":"insufficient_scope"})"),
              mail::pop3::TokenVerdict::Other);
    // Text that is not JSON gives a verdict of Other rather than an error, so it does not count as
    // a refused token.
    EXPECT_EQ(mail::pop3::ReadTokenError("not json"), mail::pop3::TokenVerdict::Other);
}

}  // namespace
