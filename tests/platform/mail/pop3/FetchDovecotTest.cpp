// Fetching from a real private Dovecot over each kind of connection.
#include <mail/pop3/Fetch.h>

#include "RecordingSink.h"

#include <DovecotFixture.h>
#include <gtest/gtest.h>

#include <memory>

namespace {

using mail::pop3::FetchStatus;
using mail::pop3::TlsMode;
using testsupport::RecordingSink;

// Shares one Dovecot among the tests of a suite and keeps them apart by user. The parameterized
// suite derived from this class runs the same static set-up and tear-down for itself, while
// serial_ runs on, so user names do not repeat between the suites.
class DovecotTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        // A failed start leaves the pointer null and is reported by SetUp, once for each test.
        server_ = fixture::Dovecot::Start(&error).release();
        if (!server_)
            startError_ = new std::string(error);
    }
    static void TearDownTestSuite()
    {
        delete server_;
        // The other suite uses the same static pointer, so it must not be left pointing at the
        // deleted server.
        server_ = nullptr;
    }
    void SetUp() override
    {
        // The reason is dereferenced only when the assertion fails; after a good start it may be
        // null.
        ASSERT_TRUE(server_) << *startError_;
        // A fresh user per test keeps the tests apart on one server.
        user_ = "user" + std::to_string(++serial_);
        server_->AddUser(user_, "pw-" + user_);
    }

    mail::pop3::ServerSettings Settings(TlsMode mode) const
    {
        mail::pop3::ServerSettings s;
        s.host = "localhost";
        s.tls = mode;
        // Only implicit TLS has a port of its own. Plain, StartTls and Auto share the ordinary
        // port and differ in what the client asks for there.
        s.port = mode == TlsMode::Implicit ? server_->Pop3sPort() : server_->Pop3Port();
        s.caFile = server_->CaFile();
        // Leave is given only for the mode that has no TLS, so a StartTls or Auto fetch that
        // stayed unencrypted would not be covered by it.
        s.allowPlaintextPassword = mode == TlsMode::None;
        s.timeout = std::chrono::milliseconds(10000);
        return s;
    }
    // An empty password argument stands for the user's right one, so this helper cannot be used to
    // try an empty password.
    mail::pop3::FetchResult Fetch(const mail::pop3::ServerSettings& s, RecordingSink& sink,
                                  const mail::pop3::FetchOptions& options = {},
                                  const std::string& password = {})
    {
        return mail::pop3::Fetch(s, {user_, password.empty() ? "pw-" + user_ : password}, options, sink);
    }

    static fixture::Dovecot* server_;
    static std::string* startError_;
    static int serial_;
    std::string user_;
};

fixture::Dovecot* DovecotTest::server_ = nullptr;
std::string* DovecotTest::startError_ = nullptr;
int DovecotTest::serial_ = 0;

// Builds a message with bare LF line ends, the form in which the sink is expected to give it back.
// The number is in subject and body, so a mixed-up or repeated message shows in a comparison.
std::string Numbered(int i)
{
    return "Subject: message " + std::to_string(i) + "\n\nbody of " + std::to_string(i) + "\n";
}

struct ModeCase {
    const char* name;
    TlsMode mode;
};

// Each test of this suite runs once for each ModeCase listed at the instantiation below.
class DovecotModeTest : public DovecotTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(DovecotModeTest, FetchesNoneOneAndManyAndDeletesThem)
{
    // One sink serves all three fetches, so its counters and its list of messages add up over the
    // test.
    RecordingSink sink;
    mail::pop3::FetchResult empty = Fetch(Settings(GetParam().mode), sink);
    EXPECT_EQ(empty.status, FetchStatus::Ok) << empty.serverText;
    EXPECT_EQ(empty.delivered, 0);

    server_->PutMessage(user_, Numbered(0));
    mail::pop3::FetchResult one = Fetch(Settings(GetParam().mode), sink);
    ASSERT_EQ(one.status, FetchStatus::Ok) << one.serverText;
    EXPECT_EQ(one.delivered, 1);
    ASSERT_EQ(sink.committed.size(), 1u);
    EXPECT_EQ(sink.committed[0].bytes, Numbered(0));
    EXPECT_EQ(server_->MessageCount(user_), 0u);

    // More than two windows, the last one partial.
    const int many = 45;
    for (int i = 1; i <= many; ++i)
        server_->PutMessage(user_, Numbered(i));
    mail::pop3::FetchOptions options;
    options.window = 16;
    mail::pop3::FetchResult all = Fetch(Settings(GetParam().mode), sink, options);
    ASSERT_EQ(all.status, FetchStatus::Ok) << all.serverText;
    EXPECT_EQ(all.delivered, many);
    // The message of the second fetch still holds index 0, so Numbered(i) is expected at index i
    // for 1 to 45, which also checks the order.
    ASSERT_EQ(sink.committed.size(), 1u + many);
    for (int i = 1; i <= many; ++i)
        EXPECT_EQ(sink.committed[i].bytes, Numbered(i));
    EXPECT_EQ(sink.commits, 1 + 3);  // none for the empty fetch, one per window
    EXPECT_EQ(server_->MessageCount(user_), 0u);
}

// The last argument names the instances after the case, as in
// Modes/DovecotModeTest.FetchesNoneOneAndManyAndDeletesThem/Stls. GoogleTest wants such names
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Modes, DovecotModeTest,
                         ::testing::Values(ModeCase{"Plain", TlsMode::None},
                                           ModeCase{"Stls", TlsMode::StartTls},
                                           ModeCase{"AutoStls", TlsMode::Auto},
                                           ModeCase{"Implicit", TlsMode::Implicit}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(DovecotTest, WrongPasswordFetchesNothing)
{
    server_->PutMessage(user_, Numbered(1));
    RecordingSink sink;
    // The password differs from the "pw-" form that SetUp registered, and it goes over TLS, so the
    // refusal comes from the sign-in and not from the plaintext rule.
    mail::pop3::FetchResult result = Fetch(Settings(TlsMode::Implicit), sink, {}, "not-the-password");
    EXPECT_EQ(result.status, FetchStatus::WrongPassword);
    EXPECT_EQ(sink.begins, 0);
    EXPECT_EQ(server_->MessageCount(user_), 1u);
}

TEST_F(DovecotTest, KeepOnServerSkipsWhatTheSinkKnows)
{
    for (int i = 0; i < 3; ++i)
        server_->PutMessage(user_, Numbered(i));
    RecordingSink sink;
    mail::pop3::FetchOptions keep;
    keep.keepOnServer = true;
    // The same sink is passed to all three fetches, because its known UIDLs are what tells the
    // later ones which messages to pass over.
    mail::pop3::FetchResult first = Fetch(Settings(TlsMode::StartTls), sink, keep);
    ASSERT_EQ(first.status, FetchStatus::Ok);
    EXPECT_EQ(first.delivered, 3);
    EXPECT_EQ(server_->MessageCount(user_), 3u);

    server_->PutMessage(user_, Numbered(3));
    mail::pop3::FetchResult second = Fetch(Settings(TlsMode::StartTls), sink, keep);
    ASSERT_EQ(second.status, FetchStatus::Ok);
    // Four messages are on the server now, and only the new one is unknown to the sink.
    EXPECT_EQ(second.delivered, 1);
    ASSERT_EQ(sink.committed.size(), 4u);
    EXPECT_EQ(sink.committed[3].bytes, Numbered(3));
    // Nothing in this test fills the set by hand; the sink gains the UIDLs from the fetches.
    EXPECT_EQ(sink.known.size(), 4u);

    // Without keep-on-server the known ones are deleted, not fetched again.
    mail::pop3::FetchResult third = Fetch(Settings(TlsMode::StartTls), sink);
    ASSERT_EQ(third.status, FetchStatus::Ok);
    EXPECT_EQ(third.delivered, 0);
    // Three from the first fetch, one from the second and none from the third, which only deleted.
    EXPECT_EQ(sink.begins, 4);
    EXPECT_EQ(server_->MessageCount(user_), 0u);
}

TEST_F(DovecotTest, DeliversEveryByteAsStored)
{
    std::string longLine(100 * 1024, 'L');
    std::string binary = "8bit \xe4\xf6\xfc\xff and NUL ";
    // Added as a string of length one, because appending a literal stops at its first NUL and
    // would add nothing.
    binary += std::string(1, '\0');
    binary += " inside\n";
    // NOTE: Dovecot sends a message that does not end in a line end with one
    // added, and leaves a dot at the very start of a message unstuffed; both
    // are its own quirks (no real message starts with a dot or is empty), so
    // those two cases run against the scripted server instead.
    const std::vector<std::string> bodies = {
        "Subject: empty body\n\n",
        "Subject: dots first\n\n.\n..\n.x\nline\n",
        "Subject: dot line last\n\n.x first line\n\n.\n",
        "Subject: dots\n\n.\n..\n...\n.x\n. \nend\n",
        "Subject: 8bit\n\n" + binary,
        "Subject: 998\n\n" + std::string(998, 'a') + "\n",
        "Subject: long\n\n" + longLine + "\n" + longLine + "\n",
        "Subject: cr\n\nbare \r inside\n",
    };
    for (const std::string& body : bodies)
        server_->PutMessage(user_, body);
    RecordingSink sink;
    mail::pop3::FetchResult result = Fetch(Settings(TlsMode::Implicit), sink);
    ASSERT_EQ(result.status, FetchStatus::Ok) << result.serverText;
    // Fatal, because the loop below indexes the committed messages by the bodies' positions.
    ASSERT_EQ(sink.committed.size(), bodies.size());
    // Compares through EXPECT_TRUE and prints the sizes, so a mismatch does not dump binary data
    // or lines of 100 KiB into the log.
    for (size_t i = 0; i < bodies.size(); ++i)
        EXPECT_TRUE(sink.committed[i].bytes == bodies[i])
            << "message " << i << ": got " << sink.committed[i].bytes.size() << " bytes, want "
            << bodies[i].size();
}

TEST_F(DovecotTest, StreamsALargeMessageInChunks)
{
    std::string big;
    big.reserve(20u << 20);
    big += "Subject: big\n\n";
    // Each round adds 71 bytes, or 72 when the line starts with a dot, until 20 MiB are reached.
    // Every seventh line has such a dot, so the undoing of dot-stuffing is exercised all through
    // the stream and not just at its start.
    for (int i = 0; big.size() < (20u << 20); ++i)
        big += (i % 7 == 0 ? "." : "") + std::string(70, static_cast<char>('a' + i % 26)) + "\n";
    server_->PutMessage(user_, big);
    RecordingSink sink;
    std::vector<mail::pop3::Progress> reports;
    // Calls the library directly, because the fixture's helper has no parameter for the progress
    // callback.
    mail::pop3::FetchResult result =
        mail::pop3::Fetch(Settings(TlsMode::Implicit), {user_, "pw-" + user_}, {}, sink,
                          [&](const mail::pop3::Progress& p) { reports.push_back(p); });
    ASSERT_EQ(result.status, FetchStatus::Ok);
    ASSERT_EQ(sink.committed.size(), 1u);
    EXPECT_TRUE(sink.committed[0].bytes == big);
    // Many writes of at most one receive buffer each, not one huge one.
    EXPECT_GT(sink.writes, 20);
    // Progress as bytes arrive, but not for every read.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().messages, 1);
    EXPECT_EQ(reports.back().message, 1);
    EXPECT_GT(reports.size(), 100u);
    // Allows about one report for each 64 KiB: 20 MiB make 320, and 2 more are let pass for the
    // ends.
    EXPECT_LE(reports.size(), big.size() / (64 * 1024) + 2);
    // The last report may trail the end of the message by up to one 64 KiB step.
    EXPECT_GE(reports.back().bytes, static_cast<int64_t>(big.size()) - 64 * 1024);
}

TEST_F(DovecotTest, CertificateChecks)
{
    server_->PutMessage(user_, Numbered(1));
    struct Case {
        const char* name;
        std::string caFile;
        std::string pin;
        FetchStatus want;
    };
    std::string pin = server_->CertSha256();
    std::string wrongPin = pin;
    // Changes the first digit to another one, "0" to "1" and anything else to "0". The pin keeps
    // its length and form, so it fails as a mismatch and not as a malformed value.
    wrongPin[0] = wrongPin[0] == '0' ? '1' : '0';
    // No case names a CA file, so the pin alone decides: without one or with a wrong one the
    // certificate fails, and the right one is enough by itself.
    const Case cases[] = {
        {"untrusted", "", "", FetchStatus::CertificateFailed},
        {"wrong pin", "", wrongPin, FetchStatus::CertificateFailed},
        {"pinned, no CA", "", pin, FetchStatus::Ok},
    };
    for (const Case& c : cases) {
        for (TlsMode mode : {TlsMode::Implicit, TlsMode::StartTls}) {
            mail::pop3::ServerSettings s = Settings(mode);
            s.caFile = c.caFile;
            s.pinSha256 = c.pin;
            mail::pop3::FetchOptions keep;
            // The one message is put on the server once but is needed by both modes of the pinned
            // case, so a successful fetch must not delete it.
            keep.keepOnServer = true;
            // A new sink for each round, since one that already knew the UIDL would skip the
            // message and commit nothing.
            RecordingSink sink;
            EXPECT_EQ(Fetch(s, sink, keep).status, c.want) << c.name;
            EXPECT_EQ(sink.committed.size(), c.want == FetchStatus::Ok ? 1u : 0u) << c.name;
        }
    }
}

TEST_F(DovecotTest, RefusesPlaintextPasswordUnlessAllowed)
{
    mail::pop3::ServerSettings s = Settings(TlsMode::None);
    // Settings() grants the permission for this mode, so it has to be taken back here.
    s.allowPlaintextPassword = false;
    RecordingSink sink;
    EXPECT_EQ(Fetch(s, sink).status, FetchStatus::PlaintextRefused);
}

}  // namespace
