#pragma once
// The daemon's log: one line per event on standard error.
//
// Formats are always our own literals. Text from a server goes in only as an
// argument passed through Sanitized(). Passwords never reach the log.

#include <string>
#include <string_view>

namespace daemon_log {

void Info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Printable ASCII only (others as \xNN), cut at kMaxLoggedBytes.
std::string Sanitized(std::string_view untrusted);

}  // namespace daemon_log
