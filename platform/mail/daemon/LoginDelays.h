#pragma once
// The LOGIN-DELAY (RFC 2449) each mailbox announced and when the daemon last
// signed in to it, kept while the daemon runs: a check that comes sooner is
// not sent to the server, which would only refuse it (Gmail asks for 5
// minutes, web.de for 12). Any thread.

#include <chrono>
#include <cstdint>
#include <string>

namespace mail::daemon {

using WallClock = std::chrono::system_clock;

// A sign-in to the mailbox `key` (mailbox and user) at `at`, whose server
// announced `delaySeconds` (0: none, forgets an earlier one).
void RememberLogin(const std::string& key, int32_t delaySeconds, WallClock::time_point at);

// While the mailbox's delay has not passed since its last sign-in: "not
// yet: the server allows a check every 5 min, next at 14:05"; else empty.
// A clock set back counts as the delay passed.
std::string LoginNotYet(const std::string& key, WallClock::time_point now);

// The same words for a delay and the time it passes, in local time.
std::string NotYetText(int32_t delaySeconds, WallClock::time_point next);

// The delay announced by the mailbox at its last sign-in; 0 when none.
int32_t KnownLoginDelay(const std::string& key);

}  // namespace mail::daemon
