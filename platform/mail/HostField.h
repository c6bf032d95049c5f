#pragma once
// The host field of an account: "host", "host:port", "[v6-address]:port",
// or a bare IPv6 address without a port.

#include <posix/Result.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace mail {

struct HostAndPort {
    std::string host;
    uint16_t port = 0;  // 0 when the field names none
};

// Why a field is no host field.
enum class HostFieldError {
    kBrackets,  // an unclosed "[", or bytes after "]" other than ":port"
    kPort,      // a port that is empty, not a number or not in 1..65535
    kName,      // an empty host, or bytes that no host name or address holds
};

// Splits the field into a host and a port.
[[nodiscard]] posix::Result<HostAndPort, HostFieldError> ParseHostField(std::string_view field);

}  // namespace mail
