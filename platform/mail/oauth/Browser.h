#pragma once
// Opens a URL in the user's browser: the first command of $BROWSER (its
// "%s" replaced by the URL, or the URL appended), else xdg-open. The command
// is run directly, never through a shell, so the URL cannot become a command.
// The browser is detached (double fork): it outlives the sign-in, leaves no
// zombie, and is never waited for. Any thread may call it.
//
// A daemon may have no display of its own: the sign-in then runs in the
// graphical session of whoever asked for the check (SignInSession.h).

#include <mail/SignInSession.h>

#include <string>
#include <utility>
#include <vector>

namespace mail::oauth {

// The caller's values of mail::kSessionVariables (unset ones left out). With
// `given` false the process's own environment is used as it is.
struct BrowserSession {
    bool given = false;
    std::vector<std::pair<std::string, std::string>> variables;
};

// The session of this process, as a client sends it along.
BrowserSession OwnSession();

// True when the session can show a browser at all: a display, or a
// $BROWSER that may be a text browser or a script.
bool CanShowBrowser(const BrowserSession& session);

// False when no browser command can be found or started.
[[nodiscard]] bool OpenBrowser(const std::string& url, const BrowserSession& session = {});

}  // namespace mail::oauth
