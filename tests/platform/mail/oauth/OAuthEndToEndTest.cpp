// OAuth 2.0 end to end: our authorization server on loopback, a Dovecot
// whose oauth2 passdb checks every token there by introspection, and a test
// browser (through $BROWSER) that approves as a person would.
#include "OAuthRig.h"

namespace {

using namespace oauthtest;  // the rig and the names it uses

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
    mail::pop3::FetchResult result = Fetch(*first);
    ASSERT_EQ(result.status, FetchStatus::Ok) << result.detail << " / " << result.serverText;
    EXPECT_EQ(result.mechanism, "OAUTHBEARER");
    EXPECT_EQ(result.delivered, 1);

    // Later checks: no browser, no token request while the token lives;
    // XOAUTH2 carries the same token.
    const int refreshes = Requests("refresh_token");
    auto later = Keeper();
    ASSERT_EQ(later->Ensure(options, &detail), FetchStatus::Ok) << detail;
    mail::pop3::FetchResult again = Fetch(*later, {mail::pop3::AuthKind::Mechanism, "XOAUTH2"});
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
    mail::pop3::FetchResult ahead = Fetch(*check);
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
            mail::pop3::FetchResult refused = Fetch(*next, {mail::pop3::AuthKind::Mechanism, mechanism});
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
    std::vector<std::future<mail::pop3::TokenResult>> tokens;
    for (auto& keeper : keepers)
        tokens.push_back(std::async(std::launch::async, [&keeper] { return keeper->AccessToken(false); }));
    std::set<std::string> distinct;
    for (auto& token : tokens) {
        mail::pop3::TokenResult result = token.get();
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
    mail::pop3::FetchResult down = Fetch(*Keeper());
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
    mail::pop3::FetchResult needed = Fetch(*check);
    EXPECT_EQ(needed.status, FetchStatus::SignInNeeded) << needed.detail;
    // The daemon's step: one sign-in, then the check again.
    const int authorizeBefore = Requests("authorize");
    ASSERT_EQ(check->Ensure(Browser(), &detail), FetchStatus::Ok) << detail;
    EXPECT_EQ(Requests("authorize"), authorizeBefore + 1);
    dovecot_->PutMessage(user_, "Subject: back\n\nbody\n");
    mail::pop3::FetchResult back = Fetch(*check);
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
    mail::pop3::FetchResult result = Fetch(*check);
    EXPECT_EQ(result.status, FetchStatus::Ok) << result.detail;
}

}  // namespace
