// Debian's other POP3 servers (popa3d, solid-pop3d), unpacked and run by the
// fixture: a set of tricky messages in each way each server lets us sign
// in, checked byte by byte, kept twice, then fetched and deleted; a wrong
// password. What a server changes in a message is its own doing and is
// written down in kServerChanges, not worked around.
#include <mail/pop3/Fetch.h>

#include "RecordingSink.h"

#include <ForeignServer.h>
#include <gtest/gtest.h>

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

// What `auth = auto` signs in with at each server. solid-pop3d puts an APOP
// timestamp in every greeting, so auto takes APOP; but the server can check
// APOP only against a secret of its own (pop_auth(1), ~/.spop3d), never
// against a PAM password: without one the sign-in is refused, and such a
// user needs `auth = user`.
struct AutoWay {
    const char* mechanism;
    FetchStatus status;
};
const std::map<std::string, AutoWay> kAutoWay = {
    {"courier-pop", {"CRAM-MD5", FetchStatus::Ok}},
    {"popa3d", {"USER", FetchStatus::Ok}},
    {"solid-pop3d", {"APOP", FetchStatus::WrongPassword}},
};

// Each SASL mechanism a server offers, named in `auth`, and how it ends.
// GNU SASL has no CRAM-SHA1 or CRAM-SHA256 (Courier's own, not registered
// with IANA), so those are not ours to try.
const std::map<std::string, std::vector<std::pair<std::string, FetchStatus>>> kMechanisms = {
    {"courier-pop",
     {{"PLAIN", FetchStatus::Ok},
      {"LOGIN", FetchStatus::Ok},
      {"CRAM-MD5", FetchStatus::Ok},
      {"CRAM-SHA1", FetchStatus::SignInUnsupported},
      {"CRAM-SHA256", FetchStatus::SignInUnsupported}}},
};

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

// Each server; Courier once more with TLS 1.2 at most (couriertls takes
// GnuTLS's priority string), as the first run gets TLS 1.3.
std::vector<Served> Servers()
{
    std::vector<Served> out;
    for (const fixture::ForeignKind& kind : fixture::ForeignKinds()) {
        out.push_back({kind, kind.name});
        if (kind.stls) {
            fixture::ForeignKind tls12 = kind;
            tls12.environment.push_back("TLS_PRIORITY=NORMAL:-VERS-TLS1.3");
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
                                  std::string password = fixture::ForeignServer::kPassword)
    {
        mail::pop3::FetchOptions options;
        options.keepOnServer = keep;
        return mail::pop3::Fetch(s, {fixture::ForeignServer::kUser, password}, options, sink);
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
    const std::vector<Tricky>& tricky = TrickyMessages();
    for (mail::pop3::TlsMode tls : Modes())
        for (mail::pop3::AuthKind auth : {mail::pop3::AuthKind::User, mail::pop3::AuthKind::Auto}) {
            SCOPED_TRACE(std::string(auth == mail::pop3::AuthKind::User ? "auth user" : "auth auto") +
                         ModeName(tls));
            server_->SetMailbox(Givens());
            mail::pop3::ServerSettings s = Settings(tls);
            s.auth.kind = auth;
            RecordingSink sink;
            mail::pop3::FetchResult first = Fetch(s, sink, true);
            if (auth == mail::pop3::AuthKind::Auto && kAutoWay.at(name).status != FetchStatus::Ok) {
                EXPECT_EQ(first.status, kAutoWay.at(name).status) << first.detail;
                EXPECT_TRUE(sink.committed.empty());
                continue;
            }
            ASSERT_EQ(first.status, FetchStatus::Ok) << first.detail << " " << first.serverText;
            EXPECT_EQ(first.mechanism,
                      auth == mail::pop3::AuthKind::Auto ? kAutoWay.at(name).mechanism : "USER");
            ASSERT_EQ(sink.committed.size(), tricky.size());
            for (size_t i = 0; i < tricky.size(); ++i)
                EXPECT_EQ(sink.committed[i].bytes, Expected(name, tricky[i])) << tricky[i].name;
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
        for (const auto& [mechanism, want] : mechanisms->second) {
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

INSTANTIATE_TEST_SUITE_P(Servers, Interop, ::testing::ValuesIn(Servers()), [](const auto& info) {
    std::string name = info.param.label;
    for (char& c : name)
        if (c == '-' || c == ' ' || c == '.')
            c = '_';
    return name;
});

}  // namespace
