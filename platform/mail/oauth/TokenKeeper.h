#pragma once
// The access token of one host and user for a fetch: taken from the store
// while it lives, refreshed silently shortly before its end or when the
// server has refused it, and replaced by a new sign-in only when the
// refresh token itself is refused.
//
//   AccessToken()   silent only (a fetch holds an open session meanwhile)
//   SignIn()        the interactive sign-in, before a fetch, at most once
//                   per check: a refused refresh token leads to one new
//                   sign-in, never to a loop
//
// Not thread-safe; one check owns its keeper (the store it shares is).
// Refreshes of one host and user are serialised across the process's
// keepers, so that two checks never spend one refresh token twice.

#include "SignInFlow.h"
#include "TokenStore.h"

#include <mail/pop3/Fetch.h>
#include <posix/Io.h>

#include <functional>
#include <vector>

namespace mail::oauth {

// A token is refreshed within the last tenth of its lifetime, and at most
// this long before its announced end: one that expires during the exchange
// costs a refusal, and Dovecot adds a penalty to every one; a margin of a
// fixed size would refresh a short-lived token (five minutes is a common
// provider default) at once after issue, every check.
constexpr std::chrono::seconds kMaxRefreshAhead{60};
constexpr int kRefreshAheadFraction = 10;

// How long before `tokens.expiresAt` the keeper refreshes them: the lesser
// of a tenth of their lifetime and kMaxRefreshAhead (tokens of unknown issue
// time: kMaxRefreshAhead).
std::chrono::seconds RefreshAhead(const Tokens& tokens);

// What the keeper did, in words for the daemon's log; never a token.
using KeeperNote = std::function<void(const std::string&)>;

class TokenKeeper final : public pop3::TokenSource {
public:
    // `cancel` ends a refresh's request early (the check is cancelled).
    TokenKeeper(TokenStore& store, OAuthConfig config, std::string host, std::string user,
                std::vector<posix::Watch> cancel = {});

    // Each refusal, refresh and sign-in is told to `note`.
    void SetNote(KeeperNote note) { note_ = std::move(note); }

    // TokenSource: SignInNeeded when there is no refresh token, it was
    // refused (it is then forgotten), or the tokens stored came from another
    // issuer (token endpoint or client ID) than the settings name now (they
    // are forgotten unsent); SignInUnreachable when the token endpoint
    // cannot be reached, SignInFailed when it fails otherwise (the refresh
    // token is kept for the next check either way); Cancelled.
    pop3::TokenResult AccessToken(bool refused) override;
    // Runs the interactive sign-in and stores its tokens. Ok, SignInNeeded
    // (the user did not finish in time), Cancelled or SignInFailed.
    [[nodiscard]] pop3::FetchStatus SignIn(const SignInOptions& options, std::string* detail);
    // A silent token if there is one, else one interactive sign-in.
    [[nodiscard]] pop3::FetchStatus Ensure(const SignInOptions& options, std::string* detail);

private:
    pop3::TokenResult Store(const TokenReply& reply, const Secret& previousRefresh);
    void Note(const std::string& what) const;

    TokenStore& store_;
    OAuthConfig config_;
    std::string host_;
    std::string user_;
    std::vector<posix::Watch> cancel_;
    bool signedIn_ = false;  // this check already ran its one sign-in
    Secret handed_;          // the access token this keeper last handed out
    KeeperNote note_;
};

}  // namespace mail::oauth
