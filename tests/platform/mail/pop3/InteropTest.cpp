// Debian's other POP3 servers (popa3d, solid-pop3d, Courier, Cyrus, GNU
// mailutils), unpacked and run by the fixture: a set of tricky messages in
// each way each server lets us sign in, checked byte by byte, kept twice,
// then fetched and deleted; a wrong password. What a server changes in a message is its own doing and is
// written down in kServerChanges, kAddedHeaders and kNotServed, not worked
// around.
#include <mail/pop3/Fetch.h>

#include "RecordingSink.h"

#include <ForeignServer.h>
#include <MailText.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

namespace {

using mail::pop3::FetchStatus;
using testsupport::RecordingSink;

struct Tricky {
    const char* name;
    std::string given;   // as handed to the MDA
    std::string stored;  // what a faithful server makes us store
};

// "Message-ID: <name@corvane.test>" and "Subject: name", then `given` and
// `stored` after them.
Tricky Make(const char* name, const std::string& given, const std::string& stored)
{
    const std::string id = std::string("Message-ID: <") + name + "@corvane.test>\nSubject: " + name;
    return Tricky{name, id + given, id + stored};
}

const std::vector<Tricky>& TrickyMessages()
{
    // The UIDLs of popa3d and solid-pop3d hash a few headers: each message
    // has its own Message-ID and Subject, or all would share one.
    static const std::vector<Tricky> messages = {
        Make("dots", "\n\n.\n..\n.x\n", "\n\n.\n..\n.x\n"),
        Make("from", "\n\nFrom the start\n", "\n\nFrom the start\n"),
        Make("crlf", "\r\n\r\nline\r\n", "\n\nline\n"),
        Make("bare-cr", "\n\na\rb\n", "\n\na\rb\n"),
        Make("nul", std::string("\n\na\0b\n", 6), std::string("\n\na\0b\n", 6)),
        Make("8-bit", "\n\ngr\xc3\xbc\xc3\x9f\n", "\n\ngr\xc3\xbc\xc3\x9f\n"),
        // An mbox line has an end: the MDA gives the last one its newline.
        Make("no-final-newline", "\n\nno newline", "\n\nno newline\n"),
    };
    return messages;
}

// Each server's own changes: server, message, what we store from it.
const std::map<std::string, std::map<std::string, std::string>> kServerChanges = {
    {"courier-pop",
     {
         // It adds a CR before each LF of the file, one there or not.
         {"crlf", "Message-ID: <crlf@corvane.test>\nSubject: crlf\r\n\r\nline\r\n"},
     }},
    {"cyrus-pop3d",
     {
         // Its lmtpd drops a CR that does not end a line.
         {"bare-cr", "Message-ID: <bare-cr@corvane.test>\nSubject: bare-cr\n\nab\n"},
     }},
    {"mailutils-pop3d",
     {
         // It reads the CR-ended lines as broken headers and drops them,
         // the blank line and body with them, and finds no "From " line
         // after it: the next mbox entry is served as this one's body.
         {"crlf", "Message-ID: <crlf@corvane.test>\nSubject: crlf\r\n\nFrom corvane@example.org Sat Jan  2 "
                  "00:00:00 2027\nMessage-ID: <bare-cr@corvane.test>\nSubject: bare-cr\n\na\rb\n"},
     }},
    {"popa3d",
     {
         // It serves the mbox as it lies: the MDA's quoting stays, and a CR
         // before LF gets another one.
         {"from", "Message-ID: <from@corvane.test>\nSubject: from\n\n>From the start\n"},
         {"crlf", "Message-ID: <crlf@corvane.test>\nSubject: crlf\r\n\r\nline\r\n\n"},
     }},
    {"solid-pop3d",
     {
         // As popa3d, and the blank line that ends each mbox entry is
         // served as the message's last line.
         {"dots", "Message-ID: <dots@corvane.test>\nSubject: dots\n\n.\n..\n.x\n\n"},
         {"from", "Message-ID: <from@corvane.test>\nSubject: from\n\n>From the start\n\n"},
         {"crlf", "Message-ID: <crlf@corvane.test>\nSubject: crlf\r\n\r\nline\r\n\n"},
         {"bare-cr", "Message-ID: <bare-cr@corvane.test>\nSubject: bare-cr\n\na\rb\n\n"},
         {"nul", std::string("Message-ID: <nul@corvane.test>\nSubject: nul\n\na\0b\n\n", 50)},
         {"8-bit", "Message-ID: <8-bit@corvane.test>\nSubject: 8-bit\n\ngr\xc3\xbc\xc3\x9f\n\n"},
         {"no-final-newline",
          "Message-ID: <no-final-newline@corvane.test>\nSubject: no-final-newline\n\nno newline\n\n"},
     }},
};

// Headers a server adds to each message at delivery (with their
// continuation lines): taken out before the comparison, as they hold the
// time of delivery.
const std::map<std::string, std::vector<std::string>> kAddedHeaders = {
    {"cyrus-pop3d", {"Return-Path", "Received", "X-Cyrus-Session-Id", "X-Sieve", "Date"}},
    {"mailutils-pop3d", {"X-UIDL"}},  // its UIDL, written into the mbox at QUIT
};

// Messages a server never serves as their own.
const std::map<std::string, std::vector<std::string>> kNotServed = {
    {"cyrus-pop3d", {"nul"}},          // refused at delivery: "554 5.6.0 Message contains NUL characters"
    {"mailutils-pop3d", {"bare-cr"}},  // inside the message before it (crlf)
};

// What `auth = auto` signs in with at each server. solid-pop3d and
// mailutils put an APOP timestamp in every greeting, so auto takes APOP;
// but they check APOP only against a secret of their own (pop_auth(1),
// ~/.spop3d; mailutils' apop-database-file), never against a PAM password:
// without one the sign-in is refused, and such a user needs `auth = user`.
// After STLS the greeting's APOP timestamp came in the clear, and auto takes
// USER/PASS, but under implicit TLS it takes APOP. Cyrus offers the -PLUS
// mechanisms under TLS only.
struct AutoWay {
    const char* mechanism;
    FetchStatus status;
    // Where TLS changes the choice: it signs in there.
    const char* afterStls = nullptr;
    const char* implicitTls = nullptr;
};
const std::map<std::string, AutoWay> kAutoWay = {
    {"courier-pop", {"CRAM-MD5", FetchStatus::Ok}},
    {"cyrus-pop3d", {"SCRAM-SHA-256", FetchStatus::Ok, "SCRAM-SHA-256-PLUS", "SCRAM-SHA-256-PLUS"}},
    {"mailutils-pop3d", {"APOP", FetchStatus::WrongPassword, "USER"}},  // and APOP under implicit TLS
    {"popa3d", {"USER", FetchStatus::Ok}},
    {"solid-pop3d", {"APOP", FetchStatus::WrongPassword}},
};

// Each SASL mechanism a server offers, named in `auth`, and how it ends
// without TLS and under it. GNU SASL has no CRAM-SHA1 or CRAM-SHA256
// (Courier's own, not registered with IANA), so those are not ours to try;
// nor SCRAM-SHA-224/384/512 (Cyrus's). A -PLUS mechanism needs a channel.
struct Way {
    std::string mechanism;
    FetchStatus plain;
    FetchStatus underTls;
};
constexpr FetchStatus kOk = FetchStatus::Ok;
constexpr FetchStatus kUnsupported = FetchStatus::SignInUnsupported;
const std::map<std::string, std::vector<Way>> kMechanisms = {
    {"courier-pop",
     {{"PLAIN", kOk, kOk},
      {"LOGIN", kOk, kOk},
      {"CRAM-MD5", kOk, kOk},
      {"CRAM-SHA1", kUnsupported, kUnsupported},
      {"CRAM-SHA256", kUnsupported, kUnsupported}}},
    {"cyrus-pop3d",
     {{"SCRAM-SHA-256-PLUS", kUnsupported, kOk},
      {"SCRAM-SHA-256", kOk, kOk},
      {"SCRAM-SHA-1-PLUS", kUnsupported, kOk},
      {"SCRAM-SHA-1", kOk, kOk},
      {"CRAM-MD5", kOk, kOk},
      {"PLAIN", kOk, kOk},
      {"LOGIN", kOk, kOk}}},
};

bool Listed(const std::map<std::string, std::vector<std::string>>& table, const std::string& server,
            const std::string& item)
{
    auto row = table.find(server);
    return row != table.end() && std::find(row->second.begin(), row->second.end(), item) != row->second.end();
}

// The message without the headers the server adds at delivery.
std::string WithoutAdded(const std::string& server, const std::string& message)
{
    const auto added = kAddedHeaders.find(server);
    return added == kAddedHeaders.end() ? message : fixture::WithoutHeaderFields(message, added->second);
}

std::string Expected(const std::string& server, const Tricky& m)
{
    auto changes = kServerChanges.find(server);
    if (changes != kServerChanges.end())
        if (auto changed = changes->second.find(m.name); changed != changes->second.end())
            return changed->second;
    return m.stored;
}

const char* ModeName(mail::pop3::TlsMode tls)
{
    return tls == mail::pop3::TlsMode::None       ? ", plain"
           : tls == mail::pop3::TlsMode::StartTls ? ", STLS"
                                                  : ", implicit TLS";
}

// A server as the fixture runs it, under a name of the test's own.
struct Served {
    fixture::ForeignKind kind;
    std::string label;
};

void PrintTo(const Served& served, std::ostream* out)
{
    *out << served.label;
}

// Each server; those with TLS once more with TLS 1.2 at most, as the first
// run gets TLS 1.3.
std::vector<Served> Servers()
{
    std::vector<Served> out;
    for (const fixture::ForeignKind& kind : fixture::ForeignKinds()) {
        out.push_back({kind, kind.name});
        if (kind.stls) {
            fixture::ForeignKind tls12 = kind;
            tls12.tls12Only = true;
            out.push_back({tls12, kind.name + " TLS 1.2"});
        }
    }
    return out;
}

class Interop : public ::testing::TestWithParam<Served> {
protected:
    void SetUp() override
    {
        std::string error;
        server_ = fixture::ForeignServer::Start(GetParam().kind, &error);
        if (!server_) {
            // CI has them all (tools/foreign-servers.sh); elsewhere one may be missing.
            const char* ci = std::getenv("CI");
            if (ci && std::string(ci) == "true")
                FAIL() << error;
            GTEST_SKIP() << error;
        }
    }

    mail::pop3::ServerSettings Settings(mail::pop3::TlsMode tls = mail::pop3::TlsMode::None) const
    {
        mail::pop3::ServerSettings s;
        s.host = "127.0.0.1";
        s.port = tls == mail::pop3::TlsMode::Implicit ? server_->TlsPort() : server_->Port();
        s.tls = tls;
        s.allowPlaintextPassword = tls == mail::pop3::TlsMode::None;
        if (tls != mail::pop3::TlsMode::None)
            s.caFile = server_->CaFile();
        s.timeout = std::chrono::milliseconds(10000);
        return s;
    }
    mail::pop3::FetchResult Fetch(const mail::pop3::ServerSettings& s, RecordingSink& sink, bool keep,
                                  const std::string& password = fixture::ForeignServer::kPassword)
    {
        mail::pop3::FetchOptions options;
        options.keepOnServer = keep;
        return mail::pop3::Fetch(s, {fixture::ForeignServer::kUser, password}, options, sink);
    }
    // The tricky messages the server takes.
    std::vector<Tricky> Delivered() const
    {
        std::vector<Tricky> out;
        for (const Tricky& m : TrickyMessages())
            if (!Listed(kNotServed, GetParam().kind.name, m.name))
                out.push_back(m);
        return out;
    }
    std::vector<std::string> Givens() const
    {
        std::vector<std::string> out;
        for (const Tricky& m : TrickyMessages())
            out.push_back(m.given);
        return out;
    }

    // Courier removes the files after its answer to QUIT: wait a little.
    bool Emptied() const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (server_->Mailbox().find("Message-ID:") != std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    std::vector<mail::pop3::TlsMode> Modes() const
    {
        std::vector<mail::pop3::TlsMode> modes = {mail::pop3::TlsMode::None};
        if (server_->Stls())
            modes.push_back(mail::pop3::TlsMode::StartTls);
        if (server_->TlsPort() != 0)
            modes.push_back(mail::pop3::TlsMode::Implicit);
        return modes;
    }

    std::unique_ptr<fixture::ForeignServer> server_;
};

TEST_P(Interop, TrickyMessagesKeptTwiceThenFetchedAndDeleted)
{
    const std::string name = GetParam().kind.name;
    const std::vector<Tricky> tricky = Delivered();
    for (mail::pop3::TlsMode tls : Modes())
        for (mail::pop3::AuthKind auth : {mail::pop3::AuthKind::User, mail::pop3::AuthKind::Auto}) {
            SCOPED_TRACE(std::string(auth == mail::pop3::AuthKind::User ? "auth user" : "auth auto") +
                         ModeName(tls));
            server_->SetMailbox(Givens());
            mail::pop3::ServerSettings s = Settings(tls);
            s.auth.kind = auth;
            RecordingSink sink;
            mail::pop3::FetchResult first = Fetch(s, sink, true);
            const AutoWay& way = kAutoWay.at(name);
            const char* tlsMechanism = tls == mail::pop3::TlsMode::StartTls   ? way.afterStls
                                       : tls == mail::pop3::TlsMode::Implicit ? way.implicitTls
                                                                              : nullptr;
            const FetchStatus autoStatus = tlsMechanism ? FetchStatus::Ok : way.status;
            if (auth == mail::pop3::AuthKind::Auto && autoStatus != FetchStatus::Ok) {
                EXPECT_EQ(first.status, autoStatus) << first.detail;
                EXPECT_TRUE(sink.committed.empty());
                continue;
            }
            ASSERT_EQ(first.status, FetchStatus::Ok) << first.detail << " " << first.serverText;
            const char* chosen = tlsMechanism ? tlsMechanism : way.mechanism;
            EXPECT_EQ(first.mechanism, auth == mail::pop3::AuthKind::Auto ? chosen : "USER");
            ASSERT_EQ(sink.committed.size(), tricky.size());
            for (size_t i = 0; i < tricky.size(); ++i)
                EXPECT_EQ(WithoutAdded(name, sink.committed[i].bytes), Expected(name, tricky[i]))
                    << tricky[i].name;
            // Kept: the second check knows every UIDL and fetches nothing.
            mail::pop3::FetchResult again = Fetch(s, sink, true);
            EXPECT_EQ(again.status, FetchStatus::Ok) << again.detail;
            EXPECT_EQ(again.delivered, 0);
            // Known messages are deleted by a check that does not keep.
            RecordingSink fresh;
            mail::pop3::FetchResult taken = Fetch(s, fresh, false);
            EXPECT_EQ(taken.status, FetchStatus::Ok) << taken.detail;
            EXPECT_EQ(taken.delivered, static_cast<int32_t>(tricky.size()));
            EXPECT_TRUE(Emptied()) << "messages left on the server";
        }
}

TEST_P(Interop, EachOfferedMechanismSignsIn)
{
    auto mechanisms = kMechanisms.find(GetParam().kind.name);
    if (mechanisms == kMechanisms.end())
        GTEST_SKIP() << GetParam().kind.name << " offers no SASL";
    server_->SetMailbox({"Message-ID: <one@corvane.test>\n\nbody\n"});
    for (mail::pop3::TlsMode tls : Modes())
        for (const Way& way : mechanisms->second) {
            const std::string& mechanism = way.mechanism;
            const FetchStatus want = tls == mail::pop3::TlsMode::None ? way.plain : way.underTls;
            SCOPED_TRACE(mechanism + ModeName(tls));
            mail::pop3::ServerSettings s = Settings(tls);
            s.auth.kind = mail::pop3::AuthKind::Mechanism;
            s.auth.mechanism = mechanism;
            RecordingSink sink;
            mail::pop3::FetchResult result = Fetch(s, sink, true);
            EXPECT_EQ(result.status, want) << result.detail << " " << result.serverText;
            if (want == FetchStatus::Ok) {
                EXPECT_EQ(result.mechanism, mechanism);
                EXPECT_EQ(result.delivered, 1);
            }
        }
}

TEST_P(Interop, StlsWhereOfferedAndAWrongPasswordAreTold)
{
    server_->SetMailbox({"Message-ID: <one@corvane.test>\n\nbody\n"});
    RecordingSink kept;
    mail::pop3::FetchResult stls = Fetch(Settings(mail::pop3::TlsMode::StartTls), kept, true);
    EXPECT_EQ(stls.status, server_->Stls() ? FetchStatus::Ok : FetchStatus::PlaintextRefused) << stls.detail;
    EXPECT_EQ(kept.committed.size(), server_->Stls() ? 1u : 0u);
    RecordingSink refused;
    mail::pop3::FetchResult wrong = Fetch(Settings(), refused, false, "wrong-password");
    EXPECT_EQ(wrong.status, FetchStatus::WrongPassword) << wrong.detail << " " << wrong.serverText;
    EXPECT_TRUE(refused.committed.empty());
    EXPECT_NE(server_->Mailbox().find("<one@corvane.test>"), std::string::npos)
        << "a refused check took mail";
}

INSTANTIATE_TEST_SUITE_P(Servers, Interop, ::testing::ValuesIn(Servers()), [](const auto& test) {
    std::string name = test.param.label;
    for (char& c : name)
        if (c == '-' || c == ' ' || c == '.')
            c = '_';
    return name;
});

}  // namespace
