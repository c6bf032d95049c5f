#pragma once
// Where the password of an account comes from when its password is empty
// (corvane.dat's password line left empty): the host's password_command
// if the settings name one, else the desktop's keyring (the item with
// service "corvane", the user and the account's server field, as
// `mailcheck --store-password` or `secret-tool store` put it there); with
// neither, the empty password goes to the server as it always did.
//
// The command is run as mpop runs its passwordeval, without a shell's
// surprises: its words (split on blanks, "..." and '...' keep blanks) are
// the argv, nothing is expanded, and a user who wants a shell writes
// `sh -c '...'`. Its standard input is /dev/null, the first line of its
// standard output is the password, its standard error goes to the log
// line by line, and it has kPasswordCommandWait to finish; then it is
// killed. The password is never logged.

#include <mail/Secret.h>
#include <mail/settings/DaemonSettings.h>
#include <mail/oauth/Browser.h>
#include <mail/pop3/Fetch.h>

#include <chrono>
#include <string>
#include <vector>

namespace mail::daemon {

// A command that asks for a GnuPG passphrase may wait for the user.
constexpr std::chrono::seconds kPasswordCommandWait{60};
// Larger than any password; more output is not read.
constexpr size_t kMaxPasswordCommandBytes = 4096;

struct PasswordFound {
    // Ok (the password may be empty: none found), NoPassword (the command
    // failed), KeyringLocked.
    mail::pop3::FetchStatus status = mail::pop3::FetchStatus::NoPassword;
    mail::Secret password;
    std::string detail;  // where it came from or why not; never the password
};

// The argv of a password_command value; empty for an unbalanced quote.
std::vector<std::string> SplitCommand(const std::string& command);

// Runs `command` as above with the caller's session variables on top of
// the daemon's environment (a GnuPG agent may ask on the desktop).
PasswordFound RunPasswordCommand(const std::string& command, const mail::oauth::BrowserSession& session,
                                 std::chrono::milliseconds wait = kPasswordCommandWait);

// The password of `user` at `hostField` for a check, as above.
PasswordFound FindPassword(const std::string& hostField, const std::string& user,
                           const mail::settings::HostSettings& host,
                           const mail::settings::DaemonSettings& settings,
                           const mail::oauth::BrowserSession& session);

}  // namespace mail::daemon
