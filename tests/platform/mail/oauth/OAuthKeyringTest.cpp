// Refresh tokens in the desktop's keyring: gnome-keyring-daemon on a
// private session bus, our authorization server for the refreshes, what we
// stored read back with secret-tool.
#include <mail/Keyring.h>
#include <mail/oauth/TokenKeeper.h>

#include <Scoped.h>
#include <SessionBus.h>
#include <TestAuthServer.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>

namespace {

using mail::KeyringStatus;
using mail::oauth::TokenKeeper;
using mail::oauth::TokenStore;
using mail::pop3::FetchStatus;
using testsupport::TestAuthServer;
using namespace std::chrono_literals;

constexpr const char* kHost = "pop.example.org";
constexpr const char* kUser = "anna";

// The authorization server and session bus start for each test, but the keyring only when the test
// calls StartKeyring, so a test decides whether tokens are stored before or after store_ has one.
// What was stored is then checked from outside the store, through secret-tool and the raw token
// file.
class OAuthKeyring : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        auth_ = TestAuthServer::Start(dir_.Path(), &error);
        ASSERT_TRUE(auth_) << error;
        bus_ = fixture::SessionBus::Start(dir_.Path(), &error);
        ASSERT_TRUE(bus_) << error;
        store_ = std::make_unique<TokenStore>(
            posix::UniqueFd(::open(dir_.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    }
    void StartKeyring()
    {
        std::string error;
        ASSERT_TRUE(bus_->StartKeyring("login-password", &error)) << error;
        posix::Result<std::unique_ptr<mail::Keyring>> opened = mail::Keyring::Open(bus_->Address(), 10s);
        ASSERT_TRUE(opened) << opened.Failure().Message();
        keyring_ = opened.TakeValue();
        // store_ gets a plain pointer while keyring_ keeps ownership. keyring_ is declared before
        // store_ and so is destroyed after it; swapping the two members would leave the store with
        // a dangling pointer during teardown.
        store_->UseKeyring(keyring_.get(), [this](const std::string& note) { notes_.push_back(note); });
    }
    mail::oauth::OAuthConfig Config() const
    {
        mail::oauth::OAuthConfig config;
        config.endpoints = auth_->Endpoints();
        config.clientId = TestAuthServer::kClientId;
        config.caFile = auth_->CaFile();
        return config;
    }
    // Tokens due for a refresh, with a refresh token the server knows.
    mail::oauth::Tokens Due()
    {
        // A second store that never gets a keyring, so the sign-in below puts nothing into the
        // keyring, even in a test that has already started one. The caller puts the returned
        // tokens into store_ itself.
        TokenStore plain(posix::UniqueFd(::open(dir_.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                         "seed");
        mail::oauth::Tokens seed{"at-0", "", std::chrono::system_clock::now(),
                                 std::chrono::system_clock::now() - 1h, mail::oauth::IssuerOf(Config())};
        EXPECT_TRUE(plain.Put(kHost, kUser, seed));
        // A real refresh token of the server's: one device sign-in.
        mail::oauth::SignInOptions options;
        options.how = mail::oauth::Interaction::Device;
        options.timeout = 20s;
        // The approval is given from inside the callback that shows the code, so SignIn can finish
        // with no person present, well within its 20 seconds.
        options.deviceShown = [this](const mail::oauth::DeviceCode& code) {
            auth_->ApproveDevice(code.userCode);
        };
        TokenKeeper keeper(plain, Config(), kHost, kUser);
        std::string detail;
        EXPECT_EQ(keeper.SignIn(options, &detail), FetchStatus::Ok) << detail;
        std::optional<mail::oauth::Tokens> got = plain.Find(kHost, kUser);
        EXPECT_TRUE(got);
        // Only the returned copy is aged. Tokens are refreshed in the last tenth of their life, at
        // most a minute ahead: for one hour a tenth is 360 s, capped at 60 s, and 1 s left is
        // inside that.
        got->expiresAt = std::chrono::system_clock::now() + 1s;  // due: the end of its hour
        // Must move together with expiresAt. With the real time of issue the lifetime would be a
        // second or so, its last tenth about 0.1 s, and a token with 1 s left would not yet be
        // due.
        got->issuedAt = got->expiresAt - 1h;
        return *got;
    }
    // Asks with all four attributes, so a hit also proves that they were stored with the secret.
    // The result of Run is dropped on purpose: a missing entry shows as an empty string, which the
    // tests compare against.
    std::string SecretToolLookup() const
    {
        std::string out;
        (void)bus_->Run({"secret-tool", "lookup", "host", kHost, "user", kUser, "token_endpoint",
                         auth_->Endpoints().token, "client_id", TestAuthServer::kClientId},
                        {}, &out);
        return out;
    }
    std::string File() const { return testsupport::ReadFile(dir_ / mail::oauth::kTokenFile); }

    testsupport::ScratchDir dir_{"oauth-keyring"};
    std::unique_ptr<TestAuthServer> auth_;
    std::unique_ptr<fixture::SessionBus> bus_;
    std::unique_ptr<mail::Keyring> keyring_;
    std::unique_ptr<TokenStore> store_;
    std::vector<std::string> notes_;
};

TEST_F(OAuthKeyring, ATokenInTheFileMovesIntoTheKeyringOnceAndRefreshesComeFromThere)
{
    const mail::oauth::Tokens due = Due();
    ASSERT_TRUE(store_->Put(kHost, kUser, due));  // no keyring yet: the file
    EXPECT_NE(File().find(std::string(due.refreshToken.View())), std::string::npos);
    StartKeyring();

    // Nothing is put again after the keyring is attached: attaching it and looking the tokens up
    // must be enough to move the refresh token.
    std::optional<mail::oauth::Tokens> found = store_->Find(kHost, kUser);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->refreshToken.View(), due.refreshToken.View());
    EXPECT_EQ(SecretToolLookup(), std::string(due.refreshToken.View()))
        << "keyed by host, user, endpoint, client";
    EXPECT_EQ(File().find(std::string(due.refreshToken.View())), std::string::npos)
        << "moved out of the file";
    // The move must not produce a note. The message is evaluated only when the check fails, so
    // front() is never called on an empty vector.
    EXPECT_TRUE(notes_.empty()) << notes_.front();

    // A refresh takes the token from the keyring; a rotated one goes there.
    const int refreshes = auth_->Count("refresh_token");
    TokenKeeper keeper(*store_, Config(), kHost, kUser);
    mail::pop3::TokenResult token = keeper.AccessToken(false);
    ASSERT_EQ(token.status, FetchStatus::Ok) << token.detail;
    EXPECT_EQ(auth_->Count("refresh_token"), refreshes + 1);
    const std::string rotated = SecretToolLookup();
    EXPECT_FALSE(rotated.empty());
    EXPECT_EQ(File().find(rotated), std::string::npos);
    EXPECT_EQ(File().find(std::string(token.accessToken.View())) == std::string::npos, false)
        << "the short-lived access token stays in the file";

    // Refused: gone from keyring and file alike.
    auth_->RevokeRefreshTokens();
    // Read again because the refresh may have replaced the token in due, and Erase is handed the
    // refresh token as it is stored now.
    std::optional<mail::oauth::Tokens> now = store_->Find(kHost, kUser);
    ASSERT_TRUE(now);
    ASSERT_TRUE(store_->Erase(kHost, kUser, now->refreshToken));
    EXPECT_EQ(SecretToolLookup(), "");
    EXPECT_FALSE(store_->Find(kHost, kUser));
}

// The token is in the keyring, and the keyring is locked with nobody to
// unlock it, or gone: "keyring locked", never a new sign-in, nothing lost.
TEST_F(OAuthKeyring, AKeyringThatCannotBeHadIsNoReasonToSignInAgain)
{
    // Unlike the test above, the keyring is attached before Put, so the refresh token goes there
    // directly.
    StartKeyring();
    const mail::oauth::Tokens due = Due();
    ASSERT_TRUE(store_->Put(kHost, kUser, due));
    // Proves the token is in the keyring before it is locked; otherwise the results below could
    // come from a token that was never stored there.
    ASSERT_EQ(SecretToolLookup(), std::string(due.refreshToken.View()));
    ASSERT_TRUE(bus_->Run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                           "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                           "array:objpath:/org/freedesktop/secrets/collection/login"}));
    ::unsetenv("DISPLAY");
    TokenKeeper keeper(*store_, Config(), kHost, kUser);
    // Counted after Due, whose own device sign-in has already reached the server, so any increase
    // would come from the keeper.
    const int refreshes = auth_->Count("refresh_token"), authorized = auth_->Count("device");
    mail::pop3::TokenResult locked = keeper.AccessToken(false);
    EXPECT_EQ(locked.status, FetchStatus::KeyringLocked) << locked.detail;
    EXPECT_NE(locked.detail.find("keyring locked"), std::string::npos) << locked.detail;
    EXPECT_EQ(auth_->Count("refresh_token"), refreshes);
    EXPECT_EQ(auth_->Count("device"), authorized);

    // Without the keyring at all: the same, and the entry stays.
    TokenStore bare(posix::UniqueFd(::open(dir_.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    // Starts as Ok so that NoService can only have been set by Find. That status lets a caller
    // tell a token out of reach from one that does not exist, though Find returns nothing here.
    KeyringStatus status = KeyringStatus::Ok;
    EXPECT_FALSE(bare.Find(kHost, kUser, &status));
    EXPECT_EQ(status, KeyringStatus::NoService);
    // The file still records that the refresh token is in the keyring, so the failed lookup did
    // not discard the entry.
    EXPECT_NE(File().find("refresh_in_keyring"), std::string::npos);
}

}  // namespace
