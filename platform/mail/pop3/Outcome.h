#pragma once
// How a step of the POP3 client fails: our status for it, with the server's
// own words kept apart from ours. Every step from the connect to QUIT
// returns an Outcome (or a posix::Result of its value with a Failure);
// Fetch turns the first failure into the FetchResult the daemon reports.

#include "FetchStatus.h"

#include <posix/Result.h>

#include <string>

namespace mail::pop3 {

struct Failure {
    FetchStatus status = FetchStatus::ProtocolError;  // never Ok
    std::string serverText;                           // untrusted; never a format string
    std::string detail;                               // our words, for a log; never a secret
};

using Outcome = posix::Result<void, Failure>;

}  // namespace mail::pop3
