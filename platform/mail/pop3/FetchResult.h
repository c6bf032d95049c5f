#pragma once
// What a fetch did: its status, the counts of the listing, and the
// messages it had to leave on the server.

#include "FetchStatus.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mail::pop3 {

// A listed message that stayed on the server because it refused a command
// for it, or because what came was not the listed message (sizeDiffers:
// stored all the same, never deleted); the rest of the fetch went on.
struct SkippedMessage {
    int32_t number = 0;
    std::string uidl;        // untrusted (printable ASCII, as listed)
    bool retr = true;        // RETR refused, else DELE
    std::string serverText;  // untrusted
    bool sizeDiffers = false;
    int64_t listedSize = 0;    // sizeDiffers: as LISTed
    int64_t receivedSize = 0;  // sizeDiffers: as stored (LF line ends)
};

// A hostile server may refuse every one of a million messages: only the
// first few of each kind (RETR, DELE, size) are named, the rest counted.
constexpr int32_t kMaxNamedSkipped = 5;

struct FetchResult {
    FetchStatus status = FetchStatus::Ok;
    int32_t delivered = 0;                // messages handed to the sink and committed
    std::string serverText;               // the server's own words, untrusted; never a format string
    std::string detail;                   // our own words on a failure, for a log; never a secret
    std::vector<SkippedMessage> skipped;  // at most kMaxNamedSkipped of each kind
    // How many of each kind there were in all.
    int32_t refusedRetrs = 0;
    int32_t refusedDeles = 0;
    int32_t sizesDiffering = 0;
    // Messages the server listed under a UIDL that it gave another listed
    // message too; they were told apart by their bytes.
    int32_t sharedUidls = 0;
    // Listed messages, those that carried a UIDL, and those new to the sink.
    int32_t listed = 0;
    int32_t listedWithUidl = 0;
    int32_t listedNew = 0;
    // Left on the server unfetched for FetchOptions::skipLargerThan.
    int32_t tooLarge = 0;
    // Known messages deleted because the sink found them Expired().
    int32_t expired = 0;
    // The sink NeedsUidls() and the listing had none: nothing was fetched.
    bool noUidls = false;
    // The server's LOGIN-DELAY (RFC 2449) in seconds when it announced one; 0 otherwise.
    int32_t loginDelaySeconds = 0;
    std::string mechanism;   // how the session signed in ("SCRAM-SHA-256", "USER"); empty before
    std::string signInNote;  // why that is not the mechanism first tried (server words inside); or empty
};

}  // namespace mail::pop3
