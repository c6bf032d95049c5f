#pragma once
// Resolving a host and connecting to it over TCP, each with a deadline.

#include "Outcome.h"

#include <posix/Deadline.h>
#include <posix/Io.h>
#include <posix/UniqueFd.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace mail::pop3 {

using posix::UniqueFd;

// A connected socket (non-blocking, TCP_NODELAY), or why there is none.
using ConnectResult = posix::Result<UniqueFd, Failure>;

// Resolves `host` (waiting at most `timeout`) and connects to each address in
// turn, each attempt within `timeout`, never past `bound`. Fails with
// UnknownHost when the name does not resolve, ConnectFailed when no address
// accepts in time, or Cancelled / TooSlow from the watches and the bound.
ConnectResult ConnectTcp(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                         std::span<const posix::Watch> cancel = {},
                         posix::Deadline bound = posix::Deadline::Never());

}  // namespace mail::pop3
