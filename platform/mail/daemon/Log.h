#pragma once
// The daemon's log: one line per event, on standard error (the journal,
// under systemd) or in a file of bounded size.
//
// Formats are always our own literals. Text from a server goes in only as an
// argument passed through Sanitized(). Passwords never reach the log.
// Any thread may log; lines never interleave.

#include <mail/Secret.h>
#include <posix/Result.h>

#include <span>
#include <string>
#include <string_view>

namespace mail::daemon::log {

void Info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// From now on lines go to `path` (appended; created 0600, never through a
// link). Once it holds kMaxLogBytes it is renamed to `path`.1, replacing
// the older one, and a new file is begun. Fails (naming the file and why)
// when it cannot be opened; the log stays where it was.
posix::Result<> UseFile(const std::string& path);

// A log file is kept below this size; with its one older copy the log
// takes at most twice this much space.
constexpr long kMaxLogBytes = 1L << 20;

// Printable ASCII only (others as \xNN), cut at kMaxLoggedBytes.
std::string Sanitized(std::string_view untrusted);

// Sanitized, after every secret sent in the session (a password, a token)
// is replaced by "***" wherever the server echoed it: the literal, its hex
// (either case), and its base64 at each of the three alignments, so that
// it is found inside a longer encoded response too (AUTH PLAIN's
// "\0user\0password"); a hex or base64 match takes its whole word along.
// Secrets under kMinEncodedSecretBytes are masked as literals only.
std::string Masked(std::string_view untrusted, std::span<const mail::Secret> secrets);
constexpr size_t kMinEncodedSecretBytes = 3;

}  // namespace mail::daemon::log
