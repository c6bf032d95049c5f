#pragma once
// What to do about a failed mail check, in one line of our own words: the
// status window's report and mailcheck print it beside the result text and
// mail_last_check_reason().
//
// The hint names the user and the host where that helps, never the
// password, and never quotes the server. For a rejected certificate it
// says how to trust it, by the check that failed, as the daemon's reason
// names it ("host name check failed", "self-signed certificate",
// "untrusted certificate", "expired certificate", "certificate not yet
// valid", "pin check failed").

#include <app/SupportDefs.h>

#include <string>

// The hint for a check of `user` at `host` that ended with `code`, whose
// reason was `reason` (any of the three may be empty or null). Empty for
// B_OK, a cancelled check and a code without a hint.
std::string mail_check_hint(status_t code, const char* user, const char* host, const char* reason);
