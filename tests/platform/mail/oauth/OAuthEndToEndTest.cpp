// OAuth 2.0 end to end: our authorization server on loopback, a Dovecot
// whose oauth2 passdb checks every token there by introspection, and a test
// browser (through $BROWSER) that approves as a person would.
#include <mail/oauth/TokenKeeper.h>
#include <mail/pop3/Fetch.h>
#include <mail/pop3/OAuthSasl.h>

#include "../pop3/RecordingSink.h"

#include <DovecotFixture.h>
#include <Scoped.h>
#include <TestAuthServer.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using mail::FetchStatus;
using mail::oauth::Interaction;
using mail::oauth::SignInOptions;
using mail::oauth::TokenKeeper;
using mail::oauth::TokenStore;
using testsupport::RecordingSink;
using testsupport::TestAuthServer;

class OAuthEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new testsupport::ScratchDir("oauth");
        std::string error;
        auth_ = TestAuthServer::Start(dir_->Path(), &error).release();
        if (!auth_) {
            startError_ = new std::string(error);
            return;
        }
        fixture::DovecotOptions options;
        options.listenAddress = "127.0.0.2";
        options.mechanisms = "xoauth2 oauthbearer";
        options.tlsBeforeReadableSignIn = true;
        options.oauth2IntrospectionUrl = auth_->IntrospectionUrl();
        dovecot_ = fixture::Dovecot::Start(&error, options).release();
        if (!dovecot_)
            startError_ = new std::string(error);
        setenv("BROWSER", CORVANE_TEST_BROWSER, 1);
        setenv("CORVANE_TEST_BROWSER_CA", auth_->CaFile().c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        delete dovecot_;
        delete auth_;
        delete dir_;
    }
    void SetUp() override
    {
        ASSERT_TRUE(dovecot_ && auth_) << *startError_;
        setenv("CORVANE_TEST_BROWSER_MODE", "approve", 1);
        user_ = "user" + std::to_string(++serial_);
        auth_->SetAccount(user_);
        auth_->SetAccessLifetime(std::chrono::seconds(3600));
        dovecot_->AddUser(user_, "never used");
        storePath_ = *dir_ / (user_ + ".tokens");
        store_ = std::make_unique<TokenStore>(
            posix::UniqueFd(::open(dir_->Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
            user_ + ".tokens");
    }

    mail::oauth::OAuthConfig Config() const
    {
        mail::oauth::OAuthConfig config;
        config.endpoints = auth_->Endpoints();
        config.clientId = TestAuthServer::kClientId;
        config.caFile = auth_->CaFile();
        config.httpTimeout = std::chrono::milliseconds(10000);
        return config;
    }
    // A keeper as one check of the daemon has it.
    std::unique_ptr<TokenKeeper> Keeper() const
    {
        return std::make_unique<TokenKeeper>(*store_, Config(), dovecot_->Address(), user_);
    }
    static SignInOptions Browser(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000))
    {
        SignInOptions options;
        options.how = Interaction::Browser;
        options.timeout = timeout;
        return options;
    }
    mail::FetchResult Fetch(TokenKeeper& keeper, mail::AuthSettings auth = {mail::AuthKind::OAuth2, ""})
    {
        mail::ServerSettings s;
        s.host = dovecot_->Address();
        s.port = dovecot_->Pop3Port();
        s.caFile = dovecot_->CaFile();
        s.timeout = std::chrono::milliseconds(10000);
        s.auth = std::move(auth);
        RecordingSink sink;
        return mail::Fetch(s, {user_, "", &keeper}, {}, sink);
    }
    // The stored access token stands `left` before the end of a life of
    // `lifetime`, as if the time had passed.
    void Age(std::chrono::seconds lifetime, std::chrono::seconds left) const
    {
        std::optional<mail::oauth::Tokens> tokens = store_->Find(dovecot_->Address(), user_);
        ASSERT_TRUE(tokens);
        tokens->expiresAt = std::chrono::system_clock::now() + left;
        tokens->issuedAt = tokens->expiresAt - lifetime;
        ASSERT_TRUE(store_->Put(dovecot_->Address(), user_, *tokens));
    }
    // Token requests of each grant, and authorize visits, so far.
    int Requests(const char* what) const { return auth_->Count(what); }

    static testsupport::ScratchDir* dir_;
    static TestAuthServer* auth_;
    static fixture::Dovecot* dovecot_;
    static std::string* startError_;
    static int serial_;
    std::string user_;
    std::string storePath_;
    std::unique_ptr<TokenStore> store_;
};

testsupport::ScratchDir* OAuthEndToEnd::dir_ = nullptr;
TestAuthServer* OAuthEndToEnd::auth_ = nullptr;
fixture::Dovecot* OAuthEndToEnd::dovecot_ = nullptr;
std::string* OAuthEndToEnd::startError_ = nullptr;
int OAuthEndToEnd::serial_ = 0;

TEST_F(OAuthEndToEnd, OneSignInInTheBrowserThenSilentChecks)
{
    auto first = Keeper();
    std::string shownUrl;
    SignInOptions options = Browser();
    options.browserShown = [&](const std::string& url) { shownUrl = url; };
    std::string detail;
    const int authorizeBefore = Requests("authorize");
    ASSERT_EQ(first->Ensure(options, &detail), FetchStatus::Ok) << detail;
    EXPECT_EQ(Requests("authorize"), authorizeBefore + 1);
    EXPECT_NE(shownUrl.find("code_challenge_method=S256"), std::string::npos);

    dovecot_->PutMessage(user_, "Subject: one\n\nbody\n");
    mail::FetchResult result = Fetch(*first);
    ASSERT_EQ(result.status, FetchStatus::Ok) << result.detail << " / " << result.serverText;
    EXPECT_EQ(result.mechanism, "OAUTHBEARER");
    EXPECT_EQ(result.delivered, 1);

    // Later checks: no browser, no token request while the token lives;
    // XOAUTH2 carries the same token.
    const int refreshes = Requests("refresh_token");
    auto later = Keeper();
    ASSERT_EQ(later->Ensure(options, &detail), FetchStatus::Ok) << detail;
    mail::FetchResult again = Fetch(*later, {mail::AuthKind::Mechanism, "XOAUTH2"});
    ASSERT_EQ(again.status, FetchStatus::Ok) << again.detail;
    EXPECT_EQ(again.mechanism, "XOAUTH2");
    EXPECT_EQ(Requests("refresh_token"), refreshes);
    EXPECT_EQ(Requests("authorize"), authorizeBefore + 1);

    struct stat st {};
    ASSERT_EQ(stat(storePath_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(OAuthEndToEnd, ATokenNearItsEndIsRefreshedBeforeUseAndARefusedOneInTheSession)
{
    std::string detail;
    ASSERT_EQ(Keeper()->Ensure(Browser(), &detail), FetchStatus::Ok) << detail;
    Age(std::chrono::seconds(3600), std::chrono::seconds(50));  // within the last minute
    int refreshes = Requests("refresh_token");
    const int introspections = Requests("introspect");
    auto check = Keeper();
    mail::FetchResult ahead = Fetch(*check);
    ASSERT_EQ(ahead.status, FetchStatus::Ok) << ahead.detail;
    EXPECT_EQ(Requests("refresh_token"), refreshes + 1);
    EXPECT_EQ(Requests("introspect"), introspections + 1);  // the server refused nothing

    // The server no longer takes the token, though it has not reached its
    // end: refused once, refreshed, accepted in the same session; the two
    // mechanisms answer Dovecot's error challenge each in their own way.
    // Either answer to the error challenge: "*" (the default) or RFC 7628's.
    for (mail::pop3::ErrorAnswer answer : {mail::pop3::ErrorAnswer::Cancel, mail::pop3::ErrorAnswer::Rfc7628})
        for (const char* mechanism : {"OAUTHBEARER", "XOAUTH2"}) {
            mail::pop3::SetErrorAnswer(answer);
            auth_->ExpireAccessTokens();
            refreshes = Requests("refresh_token");
            auto next = Keeper();
            mail::FetchResult refused = Fetch(*next, {mail::AuthKind::Mechanism, mechanism});
            mail::pop3::SetErrorAnswer(mail::pop3::ErrorAnswer::Cancel);
            ASSERT_EQ(refused.status, FetchStatus::Ok)
                << mechanism << ": " << refused.detail << " / " << refused.serverText;
            EXPECT_EQ(Requests("refresh_token"), refreshes + 1) << mechanism;
        }
}

// Checks of one host and user that all need a refresh at once (other
// ports, or a second account on the mailbox): one refresh, whose token the
// others take, never the same refresh token spent several times.
TEST_F(OAuthEndToEnd, ChecksThatNeedARefreshAtOnceSpendTheRefreshTokenOnce)
{
    std::string detail;
    ASSERT_EQ(Keeper()->Ensure(Browser(), &detail), FetchStatus::Ok) << detail;
    Age(std::chrono::seconds(3600), std::chrono::seconds(2));
    const int refreshes = Requests("refresh_token");
    std::vector<std::unique_ptr<TokenKeeper>> keepers;
    for (int i = 0; i < 8; ++i)
        keepers.push_back(Keeper());
    std::vector<std::future<mail::TokenResult>> tokens;
    for (auto& keeper : keepers)
        tokens.push_back(std::async(std::launch::async, [&keeper] { return keeper->AccessToken(false); }));
    std::set<std::string> distinct;
    for (auto& token : tokens) {
        mail::TokenResult result = token.get();
        EXPECT_EQ(result.status, FetchStatus::Ok) << result.detail;
        distinct.insert(std::string(result.accessToken.View()));
    }
    EXPECT_EQ(Requests("refresh_token"), refreshes + 1);
    EXPECT_EQ(distinct.size(), 1u);
    EXPECT_EQ(Fetch(*keepers.front()).status, FetchStatus::Ok);
}

// Dovecot cannot reach the authorization server: [SYS/TEMP], not a verdict
// on the token, which is kept as it is for the next check.
TEST_F(OAuthEndToEnd, AnAuthorizationServerOutageKeepsTheTokens)
{
    std::string detail;
    ASSERT_EQ(Keeper()->Ensure(Browser(), &detail), FetchStatus::Ok) << detail;
    std::optional<mail::oauth::Tokens> before = store_->Find(dovecot_->Address(), user_);
    ASSERT_TRUE(before);
    const int refreshes = Requests("refresh_token");
    auth_->SetIntrospectionFailing(true);
    mail::FetchResult down = Fetch(*Keeper());
    auth_->SetIntrospectionFailing(false);
    EXPECT_EQ(down.status, FetchStatus::ServerUnavailable) << down.detail << " / " << down.serverText;
    EXPECT_EQ(Requests("refresh_token"), refreshes);
    std::optional<mail::oauth::Tokens> after = store_->Find(dovecot_->Address(), user_);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->accessToken.View(), before->accessToken.View());
    EXPECT_EQ(Fetch(*Keeper()).status, FetchStatus::Ok);
}

TEST_F(OAuthEndToEnd, ARevokedRefreshTokenLeadsToOneNewSignInNeverALoop)
{
    std::string detail;
    ASSERT_EQ(Keeper()->Ensure(Browser(), &detail), FetchStatus::Ok) << detail;
    auth_->ExpireAccessTokens();
    auth_->RevokeRefreshTokens();

    auto check = Keeper();
    mail::FetchResult needed = Fetch(*check);
    EXPECT_EQ(needed.status, FetchStatus::SignInNeeded) << needed.detail;
    // The daemon's step: one sign-in, then the check again.
    const int authorizeBefore = Requests("authorize");
    ASSERT_EQ(check->Ensure(Browser(), &detail), FetchStatus::Ok) << detail;
    EXPECT_EQ(Requests("authorize"), authorizeBefore + 1);
    dovecot_->PutMessage(user_, "Subject: back\n\nbody\n");
    mail::FetchResult back = Fetch(*check);
    ASSERT_EQ(back.status, FetchStatus::Ok) << back.detail;
    EXPECT_EQ(back.delivered, 1);
    // Refused again within the same check: the user is asked no more.
    auth_->ExpireAccessTokens();
    auth_->RevokeRefreshTokens();
    EXPECT_EQ(Fetch(*check).status, FetchStatus::SignInNeeded);
    EXPECT_EQ(check->SignIn(Browser(), &detail), FetchStatus::SignInNeeded);
    EXPECT_EQ(Requests("authorize"), authorizeBefore + 1);
}

TEST_F(OAuthEndToEnd, AWrongStateOrNoAnswerEndsTheSignInWithoutTokens)
{
    // An answer with another state is refused and the wait goes on (it
    // may be forged), so it ends as one that never came, saying so.
    struct Case {
        const char* mode;
        const char* detail;
    };
    for (const Case& c : {Case{"tamper-state", "another state"}, Case{"ignore", "no redirect"}}) {
        setenv("CORVANE_TEST_BROWSER_MODE", c.mode, 1);
        const int redeemed = Requests("authorization_code");
        std::string detail;
        EXPECT_EQ(Keeper()->SignIn(Browser(std::chrono::milliseconds(3000)), &detail),
                  FetchStatus::SignInNeeded)
            << c.mode << ": " << detail;
        EXPECT_NE(detail.find(c.detail), std::string::npos) << c.mode << ": " << detail;
        EXPECT_EQ(Requests("authorization_code"), redeemed) << c.mode;
        EXPECT_FALSE(store_->Find(dovecot_->Address(), user_)) << c.mode;
    }
}

TEST_F(OAuthEndToEnd, DeviceFlowShowsTheCodeAndSignsInOnceApproved)
{
    SignInOptions options;
    options.how = Interaction::Device;
    options.timeout = std::chrono::milliseconds(20000);
    std::string shown;
    options.deviceShown = [&](const mail::oauth::DeviceCode& code) {
        shown = code.userCode + " at " + code.verificationUri;
        auth_->ApproveDevice(code.userCode);  // the person, on another device
    };
    std::string detail;
    auto check = Keeper();
    ASSERT_EQ(check->SignIn(options, &detail), FetchStatus::Ok) << detail;
    EXPECT_NE(shown.find("/activate"), std::string::npos);
    mail::FetchResult result = Fetch(*check);
    EXPECT_EQ(result.status, FetchStatus::Ok) << result.detail;
}

}  // namespace

namespace {

// A token is refreshed in the last tenth of its life, at most a minute
// ahead: never at once after issue, even when it lives a minute only.
TEST_F(OAuthEndToEnd, ShortAndLongLivedTokensAreRefreshedInTheirLastTenthAtMostAMinuteAhead)
{
    struct Case {
        std::chrono::seconds lifetime, outside, inside;  // time left just outside and inside the margin
    } cases[] = {{std::chrono::seconds(60), std::chrono::seconds(9), std::chrono::seconds(4)},
                 {std::chrono::seconds(3600), std::chrono::seconds(90), std::chrono::seconds(50)}};
    for (const Case& c : cases) {
        auth_->SetAccessLifetime(c.lifetime);
        std::string detail;
        ASSERT_EQ(Keeper()->SignIn(Browser(), &detail), FetchStatus::Ok) << detail;
        const int refreshes = Requests("refresh_token");
        EXPECT_EQ(Fetch(*Keeper()).status, FetchStatus::Ok) << c.lifetime.count();
        EXPECT_EQ(Requests("refresh_token"), refreshes)
            << c.lifetime.count() << " s: the fresh token is used";
        Age(c.lifetime, c.outside);
        EXPECT_EQ(Keeper()->AccessToken(false).status, FetchStatus::Ok);
        EXPECT_EQ(Requests("refresh_token"), refreshes) << c.lifetime.count();
        Age(c.lifetime, c.inside);
        EXPECT_EQ(Keeper()->AccessToken(false).status, FetchStatus::Ok);
        EXPECT_EQ(Requests("refresh_token"), refreshes + 1) << c.lifetime.count();
    }
}

// A refresh token goes only to the token endpoint and client it came from:
// with the settings pointing at another authorization server, or naming
// another client, it is dropped unsent and the user signs in again.
TEST_F(OAuthEndToEnd, ARefreshTokenNeverGoesToAnotherIssuer)
{
    testsupport::ScratchDir otherDir("oauth-as2");
    std::string error;
    std::unique_ptr<TestAuthServer> other = TestAuthServer::Start(otherDir.Path(), &error);
    ASSERT_TRUE(other) << error;
    mail::oauth::OAuthConfig moved = Config();
    moved.endpoints = other->Endpoints();
    moved.caFile = other->CaFile();
    mail::oauth::OAuthConfig otherClient = Config();
    otherClient.clientId = "another-client";

    for (const mail::oauth::OAuthConfig& changed : {moved, otherClient}) {
        std::string detail;
        ASSERT_EQ(Keeper()->SignIn(Browser(), &detail), FetchStatus::Ok) << detail;
        Age(std::chrono::seconds(3600), std::chrono::seconds(1));  // due for a refresh
        const int here = Requests("refresh_token"), there = other->Count("refresh_token");
        TokenKeeper keeper(*store_, changed, dovecot_->Address(), user_);
        std::vector<std::string> notes;
        keeper.SetNote([&](const std::string& note) { notes.push_back(note); });
        mail::TokenResult result = keeper.AccessToken(false);
        EXPECT_EQ(result.status, FetchStatus::SignInNeeded) << changed.clientId;
        EXPECT_EQ(Requests("refresh_token"), here) << changed.clientId;
        EXPECT_EQ(other->Count("refresh_token"), there) << changed.clientId;
        EXPECT_FALSE(store_->Find(dovecot_->Address(), user_)) << "dropped";
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_NE(notes[0].find("another token endpoint or client ID"), std::string::npos);
    }

    // Tokens stored before the issuer was kept are the settings' own: one
    // refresh, after which the issuer is stored with them.
    std::string detail;
    ASSERT_EQ(Keeper()->SignIn(Browser(), &detail), FetchStatus::Ok) << detail;
    std::optional<mail::oauth::Tokens> tokens = store_->Find(dovecot_->Address(), user_);
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->issuer, mail::oauth::IssuerOf(Config()));
    tokens->issuer.clear();
    tokens->issuedAt = {};
    tokens->expiresAt = std::chrono::system_clock::now() + std::chrono::seconds(30);
    ASSERT_TRUE(store_->Put(dovecot_->Address(), user_, *tokens));
    const int refreshes = Requests("refresh_token");
    auto keeper = Keeper();
    std::vector<std::string> notes;
    keeper->SetNote([&](const std::string& note) { notes.push_back(note); });
    mail::TokenResult result = keeper->AccessToken(false);
    ASSERT_EQ(result.status, FetchStatus::Ok) << result.detail;
    EXPECT_EQ(Requests("refresh_token"), refreshes + 1);
    EXPECT_EQ(store_->Find(dovecot_->Address(), user_)->issuer, mail::oauth::IssuerOf(Config()));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].rfind("refreshed the access token", 0), 0u) << notes[0];
    EXPECT_EQ(notes[0].find(std::string(result.accessToken.View())), std::string::npos) << "never a token";
}

// A token endpoint out of reach (a laptop offline) is no reason to sign in
// again: its own result, and the tokens stay for the next check.
TEST_F(OAuthEndToEnd, AnUnreachableTokenEndpointKeepsTheTokens)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ::close(fd);  // nothing listens there now
    mail::oauth::OAuthConfig offline = Config();
    offline.endpoints.token = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/token";
    const mail::oauth::Tokens due{"at-due", "rt-kept", std::chrono::system_clock::now(),
                                  std::chrono::system_clock::now() - std::chrono::seconds(3600),
                                  mail::oauth::IssuerOf(offline)};
    ASSERT_TRUE(store_->Put(dovecot_->Address(), user_, due));
    TokenKeeper keeper(*store_, offline, dovecot_->Address(), user_);
    mail::TokenResult result = keeper.AccessToken(false);
    EXPECT_EQ(result.status, FetchStatus::SignInUnreachable) << result.detail;
    std::optional<mail::oauth::Tokens> kept = store_->Find(dovecot_->Address(), user_);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->refreshToken.View(), "rt-kept");
}

TEST_F(OAuthEndToEnd, ADeviceEndpointsPlainHttpVerificationUriIsNamed)
{
    auth_->SetVerificationScheme("http");
    SignInOptions options;
    options.how = Interaction::Device;
    options.timeout = std::chrono::milliseconds(20000);
    bool shown = false;
    options.deviceShown = [&](const mail::oauth::DeviceCode&) { shown = true; };
    std::string detail;
    const FetchStatus status = Keeper()->SignIn(options, &detail);
    auth_->SetVerificationScheme("https");
    EXPECT_EQ(status, FetchStatus::SignInFailed);
    EXPECT_NE(detail.find("http:// verification URI"), std::string::npos) << detail;
    EXPECT_FALSE(shown) << "never shown to the person";
}

}  // namespace
