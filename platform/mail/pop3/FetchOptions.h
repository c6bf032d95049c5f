#pragma once
// How a fetch treats the listed messages: keep or delete, window, size
// limit, the minimum rate, and what cancels it.

#include <posix/Io.h>

#include <cstdint>
#include <vector>

namespace mail::pop3 {

// Beyond this many RETRs in flight a longer pipeline gains nothing on any
// link, while the server and our queue hold more.
constexpr int kMaxWindow = 1024;

struct FetchOptions {
    // No DELE, but of known messages the sink finds Expired(). Known() is
    // asked either way: a known message is never fetched again, and without
    // keepOnServer it is deleted (an earlier fetch stored it but was cut
    // before its QUIT).
    bool keepOnServer = false;
    // RETRs in flight when the server pipelines (1 to kMaxWindow), and messages
    // per commit batch either way.
    int window = 32;
    // Messages listed larger than this (bytes; 0: none) are neither
    // fetched nor deleted.
    int64_t skipLargerThan = 0;
    // Only the listing: Known() sees it, nothing is fetched or deleted.
    bool listOnly = false;
    // After the listing the fetch may take one more read timeout plus the
    // bytes received since at this rate (bytes per second, at least 1), and
    // never more than one more read timeout plus the listed bytes at it.
    int64_t minRateBytes = 1024;
    // Any of these turning ready ends the fetch at its next wait with
    // Cancelled: nothing uncommitted has been deleted, no QUIT is sent.
    std::vector<posix::Watch> cancel;
};

}  // namespace mail::pop3
