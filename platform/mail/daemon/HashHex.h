#pragma once
// The names of the daemon's files: every mailbox directory, held message,
// keep-on-server list and lock is named by a hash of what it belongs to, so
// no server, user or UIDL text ever becomes part of a path.

#include <initializer_list>
#include <string>
#include <string_view>

namespace mail::daemon {

// Lower-case hex of the SHA-256 of `parts` joined with NUL separators.
std::string HashHex(std::initializer_list<std::string_view> parts);

}  // namespace mail::daemon
