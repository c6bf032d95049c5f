// Signing in through the real mail daemon: SCRAM against a Dovecot that
// takes nothing else, and OAuth 2.0 against our authorization server with
// a Dovecot that checks every token there (its oauth2 passdb), the browser
// being a test program named by the caller's $BROWSER.

#include "DaemonHarness.h"

#include <mail/MailKit.h>
#include <mail/MailSettings.h>

#include <FakePop3Server.h>
#include <TestAuthServer.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using mailtest::DaemonProcess;
using mailtest::PlatformEnv;
using testsupport::ScopedEnv;
using testsupport::TestAuthServer;

// Checks how the daemon signs in to a POP3 server with SCRAM or with OAuth tokens, and what it
// does when a sign-in is refused, ignored or cut short. A test writes the daemon's settings,
// starts it and runs a check; the OAuth tests then compare the status with the authorization
// server's counters, the token file or the daemon's log. DaemonOAuth shares one authorization
// server and one Dovecot over its tests, so counters are read as differences and SetUp puts the
// authorization server's state back. Seen gathers what a check reports while it runs.
constexpr auto kCheckDeadline = 60s;

std::string Log(const PlatformEnv& env)
{
    return env.Root() + "/daemon.log";
}

TEST(DaemonScram, SignsInWithScramWhereNothingElseIsTakenAndTellsAWrongPassword)
{
    fixture::DovecotOptions options;
    options.mechanisms = "scram-sha-256";  // USER/PASS and PLAIN fail
    std::string error;
    auto server = fixture::Dovecot::Start(&error, options);
    ASSERT_TRUE(server) << error;
    server->AddUser("sam", "scram-pw");
    server->PutMessage("sam", "Subject: s\n\nbody\n");
    PlatformEnv env;
    const std::string host = "127.0.0.1:" + std::to_string(server->Pop3sPort());
    env.WriteDaemonSettings("[host " + host + "]\ntls = implicit\nca_file = " + server->CaFile() + "\n");
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.Start(Log(env)));
    ASSERT_TRUE(mailtest::SaveAccount("sam", "scram-pw", host));
    int32 count = -1;
    ASSERT_EQ(check_for_mail(&count), B_OK) << mail_last_check_reason();
    EXPECT_EQ(count, 1);
    // B_OK alone would not tell which mechanism was used, so the log has to name it.
    EXPECT_NE(mailtest::ReadFile(Log(env)).find("signed in with SCRAM-SHA-256"), std::string::npos);
    ASSERT_TRUE(mailtest::SaveAccount("sam", "not-scram-pw", host));
    EXPECT_EQ(check_for_mail(&count), B_MAIL_WRONG_PASSWORD);
}

// What the progress hook saw of a check.
struct Seen {
    // Guards frames and urls, which the hook fills during a check that may run on another thread.
    // signingIn is atomic so that a test can poll it without the lock.
    std::mutex lock;
    std::vector<mail_check_progress> frames;
    std::vector<std::string> urls;
    std::atomic<bool> signingIn{false};

    mail_progress_hook Hook()
    {
        // Captures this, so a Seen must outlive the check it is given to.
        return [this](const mail_check_progress& p) {
            std::lock_guard hold(lock);
            frames.push_back(p);
            urls.emplace_back(p.sign_in_url);
            if (p.state != B_MAIL_CHECK_FETCHING)
                signingIn = true;
        };
    }
    int SignIns()
    {
        // Counts reports, not sign-ins at the provider, so a result of 1 also means that the state
        // was not reported twice.
        std::lock_guard hold(lock);
        return static_cast<int>(std::count_if(frames.begin(), frames.end(), [](const mail_check_progress& p) {
            return p.state == B_MAIL_CHECK_SIGN_IN_BROWSER;
        }));
    }
};

// The servers live as long as the suite; root, daemon and user are new for each test. The settings
// are written before StartDaemon, and StartDaemon comes before a check, since the browser's mode
// is fixed when the daemon starts.
class DaemonOAuth : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new testsupport::ScratchDir("daemon-oauth");
        std::string error;
        auth_ = TestAuthServer::Start(dir_->Path(), &error).release();
        ASSERT_NE(auth_, nullptr) << error;
        fixture::DovecotOptions options;
        options.listenAddress = "127.0.0.2";  // so that a readable sign-in before STLS shows
        options.mechanisms = "xoauth2 oauthbearer";
        options.tlsBeforeReadableSignIn = true;
        options.oauth2IntrospectionUrl = auth_->IntrospectionUrl();
        dovecot_ = fixture::Dovecot::Start(&error, options).release();
        ASSERT_NE(dovecot_, nullptr) << error;
    }
    static void TearDownTestSuite()
    {
        // In reverse order of the start: Dovecot asks the authorization server, which was started
        // on dir_. Deleting a null pointer does nothing, so this also holds after a failed start.
        delete dovecot_;
        delete auth_;
        delete dir_;
    }
    void SetUp() override
    {
        ASSERT_TRUE(auth_ && dovecot_);
        user_ = "o" + std::to_string(++serial_);
        // The account that the browser signs in as. Together with the next two lines this undoes
        // what an earlier test set on the shared server.
        auth_->SetAccount(user_);
        auth_->SetAccessLifetime(3600s);
        auth_->SetIdTokens(false);
        // Dovecot takes only the two token mechanisms here, so neither this password nor the empty
        // one saved below plays a part in the sign-in.
        dovecot_->AddUser(user_, "never used");
        ASSERT_TRUE(mailtest::SaveAccount(user_, "", Host()));
    }

    std::string Host() const { return dovecot_->Address() + ":" + std::to_string(dovecot_->Pop3Port()); }
    void WriteSettings(int signInSeconds) const
    {
        const mail::oauth::Endpoints e = auth_->Endpoints();
        env_.WriteDaemonSettings(
            "[daemon]\nsign_in_timeout_seconds = " + std::to_string(signInSeconds) + "\n[host " + Host() +
            "]\nca_file = " + dovecot_->CaFile() +
            "\nauth = oauth2\noauth_provider = custom\noauth_client_id = " + TestAuthServer::kClientId +
            "\noauth_authorization_endpoint = " + e.authorization + "\noauth_token_endpoint = " + e.token +
            "\noauth_device_endpoint = " + e.device + "\noauth_scope = " + e.scope +
            "\noauth_ca_file = " + auth_->CaFile() + "\n");
    }
    // The daemon has no display and no $BROWSER of its own: the caller's
    // travel with each request. How the test browser behaves is the daemon's.
    void StartDaemon(const char* browserMode)
    {
        // A null value unsets the variable until the end of the scope. The daemon inherits its
        // environment when it starts, so unsetting them here is enough.
        ScopedEnv noBrowser("BROWSER", nullptr), noDisplay("DISPLAY", nullptr),
            noWayland("WAYLAND_DISPLAY", nullptr);
        ASSERT_TRUE(daemon_.Start(Log(env_), {"CORVANE_TEST_BROWSER_CA=" + auth_->CaFile(),
                                              std::string("CORVANE_TEST_BROWSER_MODE=") + browserMode}));
    }
    status_t Check(Seen* seen, int32* count)
    {
        ScopedEnv browser("BROWSER", CORVANE_TEST_BROWSER);
        return check_for_mail(count, seen->Hook());
    }
    // Every stored access token now stands two seconds before the end of
    // its hour, as if the hour had passed (no test waits it out).
    static void AgeStoredTokens()
    {
        const std::string path = mail::MailSettingsDir() + "/oauth_tokens";
        nlohmann::json all = nlohmann::json::parse(mailtest::ReadFile(path), nullptr, false);
        ASSERT_TRUE(all.is_array());
        const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        for (auto& entry : all) {
            // Both times move together so that the lifetime stays 3600 s: with now at 10000, the
            // token ends at 10002 and was issued at 6402.
            entry["access_expires"] = now + 2;
            entry["access_issued"] = now + 2 - 3600;
        }
        std::ofstream(path, std::ios::trunc) << all.dump();
    }
    // The tokens the store holds for every account.
    std::vector<std::string> StoredTokens() const
    {
        std::vector<std::string> tokens;
        // A file that does not parse as an array counts as no tokens, with no exception thrown.
        // For an account the access token comes first, then the refresh token.
        nlohmann::json all = nlohmann::json::parse(
            mailtest::ReadFile(mail::MailSettingsDir() + "/oauth_tokens"), nullptr, false);
        for (const auto& entry : all.is_array() ? all : nlohmann::json::array())
            for (const char* name : {"access_token", "refresh_token"})
                if (entry.contains(name) && entry[name].is_string())
                    tokens.push_back(entry[name].get<std::string>());
        return tokens;
    }

    static inline testsupport::ScratchDir* dir_ = nullptr;
    static inline TestAuthServer* auth_ = nullptr;
    static inline fixture::Dovecot* dovecot_ = nullptr;
    static inline int serial_ = 0;
    PlatformEnv env_;
    // Declared after env_, so the daemon object is destroyed first and its root after it.
    DaemonProcess daemon_;
    std::string user_;
};

TEST_F(DaemonOAuth, OneSignInInTheBrowserThenSilentChecksAndOneMoreAfterARevocation)
{
    WriteSettings(30);
    StartDaemon("approve");
    dovecot_->PutMessage(user_, "Subject: first\n\nbody\n");
    const int authorized = auth_->Count("authorize");
    Seen first;
    int32 count = -1;
    ASSERT_EQ(Check(&first, &count), B_OK) << mail_last_check_reason();
    EXPECT_EQ(count, 1);
    EXPECT_EQ(auth_->Count("authorize"), authorized + 1);
    EXPECT_EQ(first.SignIns(), 1) << "the live line must say that the check waits for the browser";
    // The first report already carries the sign-in URL; rfind from position 0 tests for a prefix,
    // as the query after it varies.
    EXPECT_EQ(first.urls.front().rfind(auth_->Endpoints().authorization, 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat((mail::MailSettingsDir() + "/oauth_tokens").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Near its end, the next check refreshes silently; the one after uses
    // the token as it is.
    AgeStoredTokens();
    int refreshes = auth_->Count("refresh_token");
    // In the first pass two seconds are left, so one refresh follows. Its new token has an hour
    // ahead, so the second pass adds none; the counter is read again in between.
    for (int expectRefresh : {1, 0}) {
        Seen later;
        ASSERT_EQ(Check(&later, &count), B_OK) << mail_last_check_reason();
        EXPECT_EQ(later.SignIns(), 0);
        EXPECT_EQ(auth_->Count("refresh_token"), refreshes + expectRefresh);
        refreshes = auth_->Count("refresh_token");
    }
    EXPECT_EQ(auth_->Count("authorize"), authorized + 1);

    // Both tokens revoked: the server refuses the access token, the provider
    // the refresh token; the check signs in once more and fetches.
    auth_->ExpireAccessTokens();
    // Needed as well: with the refresh token still good, the check would silently get a new access
    // token and no browser sign-in would follow.
    auth_->RevokeRefreshTokens();
    dovecot_->PutMessage(user_, "Subject: second\n\nbody\n");
    Seen again;
    ASSERT_EQ(Check(&again, &count), B_OK) << mail_last_check_reason();
    EXPECT_EQ(count, 1);
    EXPECT_EQ(again.SignIns(), 1);
    EXPECT_EQ(auth_->Count("authorize"), authorized + 2);

    const std::string log = mailtest::ReadFile(Log(env_));
    EXPECT_NE(log.find("signed in with OAUTHBEARER"), std::string::npos);
    // Each refusal, refresh and new sign-in is named, for this user.
    for (const char* step :
         {": refreshed the access token (it lasts ", ": the server refused the access token",
          ": the token endpoint refused the refresh token", ": signed in anew"})
        EXPECT_NE(log.find("oauth " + user_ + " at " + dovecot_->Address() + step), std::string::npos)
            << step << "\n"
            << log;
    const std::vector<std::string> tokens = StoredTokens();
    // The access and the refresh token of the one account. With none, the loop below would search
    // for nothing and pass.
    ASSERT_EQ(tokens.size(), 2u);
    // Reading the memory of a process that is not dumpable needs root.
    const std::string memory = ::geteuid() == 0 ? mailtest::WritableMemory(daemon_.Pid()) : std::string();
    // Without root, memory is an empty string and the tokens are looked for in the log alone. With
    // root, the path must be found first, as proof that the search works.
    if (::geteuid() == 0) {
        ASSERT_NE(memory.find(env_.Root()), std::string::npos) << "the search cannot see the daemon's memory";
    }
    for (const std::string& token : tokens) {
        EXPECT_EQ(log.find(token), std::string::npos) << "a token in the log";
        // Looks for the tail from byte 16 on, because the allocator can overwrite the start of a
        // freed heap block while the rest of the token is still there.
        EXPECT_EQ(memory.find(token.substr(16)), std::string::npos) << "a token outlived its check";
    }
}

TEST_F(DaemonOAuth, ASignInAsAnotherAccountIsRefusedBeforeItsTokensAreStored)
{
    WriteSettings(30);
    StartDaemon("approve");
    dovecot_->PutMessage(user_, "Subject: mine\n\nbody\n");
    // An ID token names the account that signed in, so the mismatch can be seen before anything is
    // stored or sent.
    auth_->SetIdTokens(true);
    auth_->SetAccount(user_ + "-other");
    // Dovecot has a token it is given checked by introspection, so an unchanged count shows that
    // none was sent.
    const int introspected = auth_->Count("introspect");
    Seen wrong;
    int32 count = -1;
    EXPECT_EQ(Check(&wrong, &count), B_MAIL_SIGN_IN_FAILED);
    const std::string reason = mail_last_check_reason();
    EXPECT_NE(reason.find("signed in as " + user_ + "-other, not " + user_ + ": sign in again with " + user_),
              std::string::npos)
        << reason;
    EXPECT_EQ(auth_->LastLoginHint(), user_) << "the provider is told whom to sign in";
    EXPECT_TRUE(StoredTokens().empty());
    EXPECT_EQ(auth_->Count("introspect"), introspected) << "the other account's token reached the server";

    auth_->SetAccount(user_);
    Seen right;
    ASSERT_EQ(Check(&right, &count), B_OK) << mail_last_check_reason();
    EXPECT_EQ(right.SignIns(), 1);
    EXPECT_EQ(count, 1);
}

// SetUp leaves ID tokens off, so here the mismatch comes to light only when Dovecot refuses the
// token, one step later than in the test above.
TEST_F(DaemonOAuth, ATokenTheServerRefusesAtOnceIsDroppedAndTheNextCheckSignsInAgain)
{
    WriteSettings(30);
    StartDaemon("approve");
    dovecot_->PutMessage(user_, "Subject: mine\n\nbody\n");
    // The person picks another account in the browser: its token is not
    // this mailbox's, and no refresh makes it one.
    auth_->SetAccount(user_ + "-other");
    Seen wrong;
    int32 count = -1;
    EXPECT_EQ(Check(&wrong, &count), B_MAIL_SIGN_IN_FAILED);
    const std::string reason = mail_last_check_reason();
    EXPECT_NE(reason.find("the next check asks for a new sign-in: sign in as " + user_), std::string::npos)
        << reason;
    // If the refused tokens stayed, the next check would find them again instead of asking for a
    // new sign-in.
    EXPECT_TRUE(StoredTokens().empty());

    auth_->SetAccount(user_);
    Seen again;
    ASSERT_EQ(Check(&again, &count), B_OK) << mail_last_check_reason();
    EXPECT_EQ(again.SignIns(), 1);
    EXPECT_EQ(count, 1);
}

TEST_F(DaemonOAuth, AnEchoedTokenReachesTheLogInNoForm)
{
    // The server says the XOAUTH2 response (base64, the token in it) back.
    testsupport::FakePop3Server server(
        {testsupport::Send("+OK hi\r\n"), testsupport::Expect("CAPA"),
         testsupport::Send("+OK\r\nSASL XOAUTH2\r\n.\r\n"), testsupport::Expect("AUTH XOAUTH2 *"),
         testsupport::Respond([](const std::string& auth) {
             // Returns what follows the 13 characters of "AUTH XOAUTH2 ", so the whole response
             // comes back in the error text.
             return "-ERR [SYS/PERM] not " + auth.substr(std::string("AUTH XOAUTH2 ").size()) + "\r\n";
         })});
    const std::string host = "127.0.0.1:" + std::to_string(server.Port());
    const mail::oauth::Endpoints e = auth_->Endpoints();
    env_.WriteDaemonSettings(
        "[host " + host +
        "]\ntls = none\nallow_plaintext_password = yes\nauth = xoauth2\noauth_provider = "
        "custom\noauth_client_id = " +
        TestAuthServer::kClientId + "\noauth_authorization_endpoint = " + e.authorization +
        "\noauth_token_endpoint = " + e.token + "\noauth_scope = " + e.scope +
        "\noauth_ca_file = " + auth_->CaFile() + "\n");
    StartDaemon("approve");
    ASSERT_TRUE(mailtest::SaveAccount(user_, "", host));
    Seen seen;
    int32 count = -1;
    // A [SYS/PERM] error is laid to the server, not to the sign-in, so the tokens stay in the
    // store, where the search below takes them from.
    EXPECT_EQ(Check(&seen, &count), B_MAIL_SERVER_UNAVAILABLE) << mail_last_check_reason();
    server.Finish();
    EXPECT_EQ(server.ScriptError(), "");
    const std::string log = mailtest::ReadFile(Log(env_));
    // The closing quote right after the stars shows that nothing of the base64 text follows them.
    // The raw tokens are looked for separately below.
    EXPECT_NE(log.find("server said \"[SYS/PERM] not ***\""), std::string::npos) << log;
    const std::vector<std::string> tokens = StoredTokens();
    ASSERT_FALSE(tokens.empty());
    for (const std::string& token : tokens)
        EXPECT_EQ(log.find(token), std::string::npos) << "a token in the log";
}

TEST_F(DaemonOAuth, ASignInNobodyFinishesOrNoBrowserCanShowEndsWithSignInNeeded)
{
    WriteSettings(2);
    StartDaemon("ignore");
    Seen ignored;
    int32 count = -1;
    // On a thread of its own, so that its end can be awaited with a deadline: the two seconds set
    // above must stop it well within the 60.
    auto check = std::async(std::launch::async, [&] { return Check(&ignored, &count); });
    ASSERT_EQ(check.wait_for(kCheckDeadline), std::future_status::ready) << "the sign-in is not bounded";
    EXPECT_EQ(check.get(), B_MAIL_SIGN_IN_NEEDED);
    EXPECT_EQ(ignored.SignIns(), 1);

    // A caller without a display and without $BROWSER: no browser is tried.
    const int authorized = auth_->Count("authorize");
    // These hold to the end of the test. check_for_mail is called directly from here on, because
    // Check() would set $BROWSER again.
    ScopedEnv noBrowser("BROWSER", nullptr), noDisplay("DISPLAY", nullptr),
        noWayland("WAYLAND_DISPLAY", nullptr);
    EXPECT_EQ(check_for_mail(&count), B_MAIL_SIGN_IN_NEEDED);
    EXPECT_NE(std::string(mail_last_check_reason()).find("--device"), std::string::npos)
        << mail_last_check_reason();
    EXPECT_EQ(auth_->Count("authorize"), authorized);

    // A user name that would add a field to the SASL response is refused
    // before any sign-in.
    ASSERT_TRUE(mailtest::SaveAccount(user_ + "\x01"
                                              "auth=Bearer x",
                                      "", Host()));
    // The byte 0x01 parts the fields of both SASL responses. There is still no browser, yet the
    // status is not the sign-in-needed from above, so the name is looked at first. The literal is
    // in two pieces because the a of auth would otherwise be read as part of the hex escape.
    EXPECT_EQ(check_for_mail(&count), B_MAIL_BAD_CREDENTIALS);
}

TEST_F(DaemonOAuth, StoppingTheDaemonEndsAWaitingSignIn)
{
    // Far longer than the waits in this test, so that the timeout cannot be what ends the sign-in.
    WriteSettings(600);
    StartDaemon("ignore");
    Seen waiting;
    int32 count = -1;
    auto check = std::async(std::launch::async, [&] { return Check(&waiting, &count); });
    // A signal sent before the hook reports a sign-in could hit a check that has not got that far.
    for (auto until = std::chrono::steady_clock::now() + kCheckDeadline;
         !waiting.signingIn && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(waiting.signingIn);
    daemon_.Kill(SIGTERM);
    EXPECT_EQ(daemon_.Wait(10s), 0) << "the daemon did not end";
    ASSERT_EQ(check.wait_for(kCheckDeadline), std::future_status::ready);
    // The waiting caller gets a status of its own for this, not the one for a missing daemon.
    EXPECT_EQ(check.get(), B_MAIL_CHECK_CANCELLED);
}

TEST_F(DaemonOAuth, MailcheckDeviceShowsTheCodeAndFetchesOnceItIsApproved)
{
    WriteSettings(60);
    StartDaemon("ignore");  // no browser is opened for the device grant
    dovecot_->PutMessage(user_, "Subject: device\n\nbody\n");
    const int authorized = auth_->Count("authorize");
    mailtest::MailcheckRun run(std::vector<std::string>{"--device", user_, Host()}, "\n");
    const std::string marker = "and enter the code ";
    std::string out;
    // Goes on until the code's line is complete. While the marker is missing, find gives npos and
    // a search from npos finds nothing, so the loop does not stop early or take half a code.
    for (auto until = std::chrono::steady_clock::now() + kCheckDeadline;
         (out = run.Output()).find('\n', out.find(marker)) == std::string::npos &&
         std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    const size_t at = out.find(marker);
    ASSERT_NE(at, std::string::npos) << out << run.Errors();
    EXPECT_NE(out.find("To sign in, visit https://127.0.0.1:"), std::string::npos) << out;
    // The code runs from the end of the marker, 19 characters long, to the newline: with the
    // marker at 40 and the newline at 68 it starts at 59 and has 9 characters.
    auth_->ApproveDevice(out.substr(at + marker.size(), out.find('\n', at) - at - marker.size()));
    ASSERT_EQ(run.Wait(kCheckDeadline), 0) << run.Output() << run.Errors();
    EXPECT_NE(run.Output().find("0x00000000 Mail fetched count=1"), std::string::npos) << run.Output();
    EXPECT_EQ(auth_->Count("authorize"), authorized);
}

}  // namespace
