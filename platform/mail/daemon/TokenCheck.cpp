#include "TokenCheck.h"

#include "Log.h"

#include <mail/Keyring.h>
#include <mail/MailKit.h>
#include <mail/MailSettings.h>
#include <mail/oauth/HostConfig.h>
#include <mail/oauth/TokenKeeper.h>

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

namespace mail::daemon {

namespace {

using mail::pop3::FetchResult;
using mail::pop3::FetchStatus;

FetchResult Failed(FetchStatus status, std::string detail)
{
    FetchResult result;
    result.status = status;
    result.detail = std::move(detail);
    return result;
}

// Tokens belong to the account at a host, whichever port it is reached on.
std::string TokenHost(const std::string& host)
{
    std::string lowered = host;
    // The cast matters: tolower() is undefined for negative values, which a plain char above 0x7f
    // may have.
    for (char& c : lowered)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lowered;
}

mail::oauth::SignInOptions SignInOptionsOf(const TokenCheck& check, const mail::pop3::FetchOptions& options)
{
    mail::oauth::SignInOptions signIn;
    signIn.how = check.device ? mail::oauth::Interaction::Device : mail::oauth::Interaction::Browser;
    signIn.timeout = check.settings.signInTimeout;
    signIn.session = check.session;
    signIn.cancel = options.cancel;
    const std::string host = log::Sanitized(check.server.host);
    signIn.browserShown = [notify = check.notify, host](const std::string& url) {
        log::Info("waiting for the sign-in to %s in the browser", host.c_str());
        if (notify)
            notify(SignInNotice{B_MAIL_CHECK_SIGN_IN_BROWSER, url, {}});
    };
    signIn.deviceShown = [notify = check.notify, host](const mail::oauth::DeviceCode& code) {
        log::Info("waiting for the sign-in to %s with a device code", host.c_str());
        if (notify)
            notify(SignInNotice{B_MAIL_CHECK_SIGN_IN_DEVICE,
                                code.verificationUriComplete.empty() ? code.verificationUri
                                                                     : code.verificationUriComplete,
                                code.userCode});
    };
    return signIn;
}

// The user name goes into the SASL response between ^A-separated fields
// and into the provider's sign-in URL: no control byte may ride along.
bool HasControlBytes(const std::string& user)
{
    // Taking the byte as unsigned keeps UTF-8 names valid: 0xc3 as a signed char would be -61 and
    // count as below 0x20.
    return std::any_of(user.begin(), user.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// The keeper's tokens as a fetch takes them: each one handed out is kept,
// to mask the server's echo of it, and whether the last was new.
class WatchedTokens final : public mail::pop3::TokenSource {
public:
    explicit WatchedTokens(mail::oauth::TokenKeeper& keeper) : keeper_(keeper) {}

    mail::pop3::TokenResult AccessToken(bool refused) override
    {
        mail::pop3::TokenResult got = keeper_.AccessToken(refused);
        lastOk_ = got.status == FetchStatus::Ok;
        if (lastOk_) {
            // The keeper never hands out a refused token again.
            fresh_ = fresh_ || refused;
            handed_.push_back(got.accessToken);
        }
        return got;
    }
    void SetFresh(bool fresh) { fresh_ = fresh; }
    // The fetch ended with the server refusing a token obtained in this
    // check: no refresh will ever make it take one of this grant.
    bool RefusedFresh(const FetchResult& result) const
    {
        return result.status == FetchStatus::SignInFailed && lastOk_ && fresh_ && !handed_.empty();
    }
    const mail::Secret& Last() const { return handed_.back(); }
    std::span<const mail::Secret> Handed() const { return handed_; }

private:
    mail::oauth::TokenKeeper& keeper_;
    bool fresh_ = false;
    bool lastOk_ = false;
    std::vector<mail::Secret> handed_;
};

// The access token now stored, to tell whether a step obtained a new one.
mail::Secret StoredAccess(mail::oauth::TokenStore& store, const std::string& host, const std::string& user)
{
    std::optional<mail::oauth::Tokens> kept = store.Find(host, user);
    return kept ? kept->accessToken : mail::Secret();
}

// A token refused as soon as it was issued is another account's (a wrong
// choice in the browser) or one the server will never take: dropped, so
// that the next check signs in again instead of failing for good.
void DropRefused(mail::oauth::TokenStore& store, const std::string& host, const std::string& user,
                 const mail::Secret& refused, FetchResult* result)
{
    if (std::optional<mail::oauth::Tokens> kept = store.Find(host, user);
        kept && kept->accessToken.View() == refused.View())
        (void)store.Erase(host, user, kept->refreshToken);  // a newer grant stored meanwhile stays
    result->detail = "the server refused the token just issued for " + log::Sanitized(user) +
                     "; it was dropped and the next check asks for a new sign-in: sign in as " +
                     log::Sanitized(user) + ", not another account";
}

// The server's words without any token the fetch sent.
void MaskTokens(const WatchedTokens& tokens, FetchResult* result)
{
    result->serverText = log::Masked(result->serverText, tokens.Handed());
    for (mail::pop3::SkippedMessage& m : result->skipped)
        m.serverText = log::Masked(m.serverText, tokens.Handed());
}

// The session bus of whoever asked for the check, if the request says.
std::string SessionBusOf(const mail::oauth::BrowserSession& session)
{
    for (const auto& [name, value] : session.variables)
        if (name == "DBUS_SESSION_BUS_ADDRESS")
            return value;
    return {};
}

}  // namespace

FetchResult FetchWithToken(const TokenCheck& check, const mail::pop3::FetchOptions& options,
                           mail::pop3::MailSink& sink, const mail::pop3::ProgressFn& progress)
{
    if (HasControlBytes(check.user))
        return Failed(FetchStatus::BadCredentials, "control bytes in the user name");
    auto host = mail::settings::EffectiveHostSettings(check.hostField, check.settings);
    if (!host)
        return Failed(FetchStatus::SignInFailed, "the host's OAuth client: no settings for the host");
    posix::Result<mail::oauth::OAuthConfig> made = mail::oauth::MakeOAuthConfig(host.Value().oauth);
    if (!made)
        return Failed(FetchStatus::SignInFailed, "the host's OAuth client: " + made.Failure().Message());
    mail::oauth::OAuthConfig config = made.TakeValue();
    config.httpTimeout = check.server.timeout;
    auto dir = mail::OpenSettingsDir();
    if (!dir)
        return Failed(FetchStatus::SignInFailed, "the token store: " + dir.Failure().why);
    mail::oauth::TokenStore store(dir.TakeValue());
    // The keyring may prompt to unlock: as long as a sign-in may take.
    posix::Result<std::unique_ptr<mail::Keyring>> opened =
        mail::Keyring::Open(SessionBusOf(check.session), check.settings.signInTimeout);
    const std::string why = opened ? std::string() : opened.Failure().Message();
    std::unique_ptr<mail::Keyring> keyring = opened ? opened.TakeValue() : nullptr;
    const std::string who = log::Sanitized(check.user) + " at " + log::Sanitized(check.server.host);
    if (keyring)
        store.UseKeyring(keyring.get(), [who](const std::string& what) {
            log::Info("oauth %s: %s", who.c_str(), log::Sanitized(what).c_str());
        });
    else
        log::Info("oauth %s: refresh tokens in the file: %s", who.c_str(), log::Sanitized(why).c_str());
    mail::oauth::TokenKeeper keeper(store, std::move(config), TokenHost(check.server.host), check.user,
                                    options.cancel);
    keeper.SetNote([who = log::Sanitized(check.user) + " at " + log::Sanitized(check.server.host)](
                       const std::string& what) { log::Info("oauth %s: %s", who.c_str(), what.c_str()); });
    const mail::oauth::SignInOptions signIn = SignInOptionsOf(check, options);
    const std::string tokenHost = TokenHost(check.server.host);
    WatchedTokens tokens(keeper);
    std::string detail;
    const mail::Secret before = StoredAccess(store, tokenHost, check.user);
    if (FetchStatus ready = keeper.Ensure(signIn, &detail); ready != FetchStatus::Ok)
        return Failed(ready, detail);
    tokens.SetFresh(before.Empty() || StoredAccess(store, tokenHost, check.user).View() != before.View());
    const mail::pop3::Credentials credentials{check.user, {}, &tokens};
    FetchResult result = mail::pop3::Fetch(check.server, credentials, options, sink, progress);
    if (result.status == FetchStatus::SignInNeeded) {
        // The server refused the token and the provider the refresh token:
        // the user signs in again, once; a second refusal is the result.
        log::Info("the refresh token was refused; signing in again");
        if (FetchStatus again = keeper.SignIn(signIn, &detail); again != FetchStatus::Ok)
            return Failed(again, detail);
        tokens.SetFresh(true);
        result = mail::pop3::Fetch(check.server, credentials, options, sink, progress);
    }
    if (tokens.RefusedFresh(result))
        DropRefused(store, tokenHost, check.user, tokens.Last(), &result);
    MaskTokens(tokens, &result);
    return result;
}

}  // namespace mail::daemon
