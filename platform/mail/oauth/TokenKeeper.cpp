#include "TokenKeeper.h"

#include "IdToken.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace mail::oauth {

namespace {

using std::chrono::system_clock;

pop3::TokenResult Result(pop3::FetchStatus status, std::string detail)
{
    return pop3::TokenResult{status, {}, std::move(detail)};
}

pop3::FetchStatus StatusOfSignIn(OAuthStatus status)
{
    switch (status) {
    case OAuthStatus::Ok: return pop3::FetchStatus::Ok;
    case OAuthStatus::TimedOut:
    case OAuthStatus::NoBrowser:
    case OAuthStatus::Expired: return pop3::FetchStatus::SignInNeeded;
    case OAuthStatus::Cancelled: return pop3::FetchStatus::Cancelled;
    case OAuthStatus::Unreachable: return pop3::FetchStatus::SignInUnreachable;
    default: return pop3::FetchStatus::SignInFailed;
    }
}

std::string Seconds(std::chrono::system_clock::duration d)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

// One refresh of a host and user's tokens at a time in this process (the
// daemon is the store's one user): a second check waits and takes what the
// first stored instead of sending the same refresh token again, which a
// provider that rotates them would refuse.
std::mutex& RefreshLock(const std::string& host, const std::string& user)
{
    static std::mutex guard;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;  // a few hosts; never shrinks
    std::lock_guard lock(guard);
    std::unique_ptr<std::mutex>& entry = locks[host + '\n' + user];
    if (!entry)
        entry = std::make_unique<std::mutex>();
    return *entry;
}

}  // namespace

std::chrono::seconds RefreshAhead(const Tokens& tokens)
{
    if (tokens.issuedAt == system_clock::time_point{} || tokens.expiresAt <= tokens.issuedAt)
        return kMaxRefreshAhead;
    const auto tenth = std::chrono::duration_cast<std::chrono::seconds>(tokens.expiresAt - tokens.issuedAt) /
                       kRefreshAheadFraction;
    return std::min(tenth, kMaxRefreshAhead);
}

void TokenKeeper::Note(const std::string& what) const
{
    if (note_)
        note_(what);
}

TokenKeeper::TokenKeeper(TokenStore& store, OAuthConfig config, std::string host, std::string user,
                         std::vector<posix::Watch> cancel)
    : store_(store),
      config_(std::move(config)),
      host_(std::move(host)),
      user_(std::move(user)),
      cancel_(std::move(cancel))
{
}

pop3::TokenResult TokenKeeper::Store(const TokenReply& reply, const Secret& previousRefresh)
{
    Tokens tokens = reply.tokens;
    // A provider that does not rotate refresh tokens sends none with a refresh.
    if (tokens.refreshToken.Empty())
        tokens.refreshToken = previousRefresh;
    tokens.issuer = IssuerOf(config_);
    if (!store_.Put(host_, user_, tokens))
        return Result(pop3::FetchStatus::SignInFailed, "cannot store the tokens");
    handed_ = tokens.accessToken;
    return pop3::TokenResult{pop3::FetchStatus::Ok, tokens.accessToken, {}};
}

pop3::TokenResult TokenKeeper::AccessToken(bool refused)
{
    std::lock_guard serial(RefreshLock(host_, user_));
    KeyringStatus keyring = KeyringStatus::Ok;
    std::optional<Tokens> kept = store_.Find(host_, user_, &keyring);
    if (refused)
        Note("the server refused the access token");
    if (!kept && keyring != KeyringStatus::Ok)
        return Result(pop3::FetchStatus::KeyringLocked,
                      std::string("the refresh token is in the keyring: ") + KeyringStatusText(keyring));
    if (!kept || kept->refreshToken.Empty())
        return Result(pop3::FetchStatus::SignInNeeded, "no refresh token for this host and user");
    // Tokens stored before the issuer was kept with them are taken as the
    // settings' own; the next refresh stores the issuer with them.
    if (!kept->issuer.empty() && kept->issuer != IssuerOf(config_)) {
        (void)store_.Erase(host_, user_, kept->refreshToken);  // left, it is dropped again next time
        Note("the stored tokens came from another token endpoint or client ID: dropped unsent");
        return Result(pop3::FetchStatus::SignInNeeded,
                      "the stored tokens came from another token endpoint or client ID");
    }
    // A token the server refused is not handed out again; one that another
    // check stored since is.
    const bool live =
        !kept->accessToken.Empty() && system_clock::now() + RefreshAhead(*kept) < kept->expiresAt;
    if (live && !(refused && kept->accessToken.View() == handed_.View())) {
        handed_ = kept->accessToken;
        return pop3::TokenResult{pop3::FetchStatus::Ok, std::move(kept->accessToken), {}};
    }
    TokenReply reply = Refresh(config_, kept->refreshToken, cancel_);
    if (reply.status == OAuthStatus::InvalidGrant) {
        // Revoked or expired: forgotten, so that the next step is a sign-in;
        // a newer one that a sign-in stored meanwhile stays.
        (void)store_.Erase(host_, user_, kept->refreshToken);  // unforgotten, it is refused again next time
        Note("the token endpoint refused the refresh token");
        return Result(pop3::FetchStatus::SignInNeeded, "the refresh token was refused");
    }
    if (reply.status == OAuthStatus::Cancelled)
        return Result(pop3::FetchStatus::Cancelled, reply.detail);
    if (reply.status != OAuthStatus::Ok) {
        Note("the refresh failed, the tokens are kept: " + reply.detail);
        return Result(reply.status == OAuthStatus::Unreachable ? pop3::FetchStatus::SignInUnreachable
                                                               : pop3::FetchStatus::SignInFailed,
                      reply.detail);
    }
    Note("refreshed the access token (it lasts " + Seconds(reply.tokens.expiresAt - system_clock::now()) +
         ")");
    return Store(reply, kept->refreshToken);
}

pop3::FetchStatus TokenKeeper::SignIn(const SignInOptions& options, std::string* detail)
{
    if (signedIn_) {
        *detail = "already signed in once in this check";
        return pop3::FetchStatus::SignInNeeded;
    }
    signedIn_ = true;
    TokenReply reply = options.how == Interaction::Device ? DeviceSignIn(config_, options)
                                                          : BrowserSignIn(config_, user_, options);
    if (reply.status != OAuthStatus::Ok) {
        *detail = reply.detail;
        return StatusOfSignIn(reply.status);
    }
    if (reply.tokens.refreshToken.Empty()) {
        // Without it every check would need the browser; the provider's
        // client set-up is wrong (Google: no offline access).
        *detail = "the provider handed out no refresh token";
        return pop3::FetchStatus::SignInFailed;
    }
    // Another account chosen in the browser: its tokens are not this one's.
    if (std::string wrong = WrongAccount(reply.signedInAs, user_); !wrong.empty()) {
        *detail = std::move(wrong);
        return pop3::FetchStatus::SignInFailed;
    }
    pop3::TokenResult stored = Store(reply, {});
    if (stored.status == pop3::FetchStatus::Ok)
        Note("signed in anew");
    *detail = stored.detail;
    return stored.status;
}

pop3::FetchStatus TokenKeeper::Ensure(const SignInOptions& options, std::string* detail)
{
    pop3::TokenResult silent = AccessToken(false);
    if (silent.status != pop3::FetchStatus::SignInNeeded) {
        *detail = silent.detail;
        return silent.status;
    }
    return SignIn(options, detail);
}

}  // namespace mail::oauth
