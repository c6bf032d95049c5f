#pragma once
// The pipelined floor: the least time any POP3 client can take to fetch and
// delete a mailbox over a given link from a given server. It speaks the
// protocol with as few round trips as RFC 2449's PIPELINING allows (CAPA;
// USER, PASS and STAT together; every RETR in a stream; every DELE with
// QUIT once the messages are in) and keeps nothing: no disk, no parsing
// beyond finding where each reply ends.

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

struct FloorRun {
    bool ok = false;
    double seconds = 0;
    size_t messages = 0;  // RETR replies read
    std::string error;
};

FloorRun RunFloor(const std::string& address, uint16_t port, bool tls, const std::string& caFile,
                  const std::string& user, const std::string& password);

// The listing alone, as a kept mailbox's check with nothing new needs it:
// CAPA, then USER, PASS, UIDL and LIST together, and QUIT. `messages` is the
// number of LIST lines.
FloorRun RunListingFloor(const std::string& address, uint16_t port, bool tls, const std::string& caFile,
                         const std::string& user, const std::string& password);

// The median time of `samples` TCP connects to address:port: one round trip.
double ConnectRoundTrip(const std::string& address, uint16_t port, int samples);

}  // namespace bench
