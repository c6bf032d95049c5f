#pragma once
// A check of a host that signs in with an OAuth 2.0 token (auth = oauth2,
// xoauth2 or oauthbearer):
//
//   the host's client from its settings (MakeOAuthConfig)
//   -> the token store of the root (home/config/settings/Mail/oauth_tokens)
//   -> a keeper for this host and user: a token that lives, else a silent
//      refresh, else one interactive sign-in (browser or device grant)
//   -> the fetch, whose SASL exchange asks the keeper for its token
//   -> if the server's refusal and a refused refresh token made the fetch
//      end with SignInNeeded: the one sign-in of this check, if it has not
//      run yet, and the fetch once more.
//
// The sign-in waits at most the settings' sign_in_timeout_seconds and ends
// at once when one of the check's cancel watches fires.

#include <mail/settings/DaemonSettings.h>
#include <mail/oauth/Browser.h>
#include <mail/pop3/Fetch.h>
#include <posix/Io.h>

#include <functional>
#include <span>
#include <string>

namespace mail::daemon {

// What a waiting sign-in tells the client: a B_MAIL_CHECK_SIGN_IN_* state,
// the URL, and for the device grant the code to enter there.
struct SignInNotice {
    int32_t state = 0;
    std::string url;
    std::string code;
};
using SignInFn = std::function<void(const SignInNotice&)>;

struct TokenCheck {
    const std::string& hostField;  // as the account names the server
    const mail::pop3::ServerSettings& server;
    const mail::settings::DaemonSettings& settings;
    const std::string& user;
    bool device = false;                  // the device grant instead of the browser
    mail::oauth::BrowserSession session;  // where the browser opens
    SignInFn notify;                      // may be empty
};

// Runs the fetch as above on the calling thread. Never throws.
[[nodiscard]] mail::pop3::FetchResult FetchWithToken(const TokenCheck& check,
                                                     const mail::pop3::FetchOptions& options,
                                                     mail::pop3::MailSink& sink,
                                                     const mail::pop3::ProgressFn& progress);

}  // namespace mail::daemon
