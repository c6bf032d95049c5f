#pragma once
// Resolving a host and connecting to it over TCP, each with a deadline.

#include "Fetch.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace mail::pop3 {

// Owns a file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    ~UniqueFd();
    int Get() const { return fd_; }
    int Release();

private:
    int fd_ = -1;
};

struct [[nodiscard]] ConnectResult {
    FetchStatus status = FetchStatus::ConnectFailed;  // Ok, UnknownHost or ConnectFailed
    UniqueFd fd;  // non-blocking, TCP_NODELAY, when Ok
};

// Resolves `host` (waiting at most `timeout`) and connects to each address in
// turn, each attempt within `timeout`. UnknownHost when the name does not
// resolve, ConnectFailed when no address accepts in time.
ConnectResult ConnectTcp(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);

}  // namespace mail::pop3
