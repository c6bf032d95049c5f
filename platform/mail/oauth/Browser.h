#pragma once
// Opens a URL in the user's browser: the first command of $BROWSER (its
// "%s" replaced by the URL, or the URL appended), else xdg-open. The command
// is run directly, never through a shell, so the URL cannot become a command.
// The browser is detached (double fork): it outlives the sign-in, leaves no
// zombie, and is never waited for. Any thread may call it.

#include <string>

namespace mail::oauth {

// False when no browser command can be found or started.
[[nodiscard]] bool OpenBrowser(const std::string& url);

}  // namespace mail::oauth
