#pragma once
// The host field of an account: "host", "host:port", "[v6-address]:port",
// or a bare IPv6 address without a port.

#include <cstdint>
#include <string>
#include <string_view>

namespace mail {

// Splits the field into a host and a port (0 when none was given). False
// for an empty host, a bad port, stray brackets or bytes that no host name
// or address holds.
[[nodiscard]] bool ParseHostField(std::string_view field, std::string* host, uint16_t* port);

}  // namespace mail
