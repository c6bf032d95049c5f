// OAuth 2.0 tokens and their issuer, refreshed ahead of their end by a
// fraction of their lifetime, an unreachable token endpoint, and the device
// endpoint's faults: against the rig of OAuthRig.h.
#include "OAuthRig.h"

namespace {

using namespace oauthtest;  // the rig and the names it uses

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
        mail::pop3::TokenResult result = keeper.AccessToken(false);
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
    mail::pop3::TokenResult result = keeper->AccessToken(false);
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
    mail::pop3::TokenResult result = keeper.AccessToken(false);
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
