#pragma once
// Resolving a host and connecting to it over TCP, each with a deadline.

#include "Fetch.h"

#include <posix/Deadline.h>
#include <posix/Io.h>
#include <posix/UniqueFd.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace mail::pop3 {

using posix::UniqueFd;

struct [[nodiscard]] ConnectResult {
    // Ok, UnknownHost, ConnectFailed, or Cancelled / TooSlow from the watches
    // and the bound.
    FetchStatus status = FetchStatus::ConnectFailed;
    UniqueFd fd;  // non-blocking, TCP_NODELAY, when Ok
};

// Resolves `host` (waiting at most `timeout`) and connects to each address in
// turn, each attempt within `timeout`, never past `bound`. UnknownHost when
// the name does not resolve, ConnectFailed when no address accepts in time.
ConnectResult ConnectTcp(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                         std::span<const posix::Watch> cancel = {},
                         posix::Deadline bound = posix::Deadline::Never());

}  // namespace mail::pop3
