#pragma once
// One mail check: a snapshot of the settings taken when it starts, the fetch
// of POP account 0 into the inbox, and the result as a kit status code.

#include <app/SupportDefs.h>
#include <mail/pop3/Fetch.h>

#include <functional>

namespace maild {

struct CheckOutcome {
    status_t status = B_OK;  // B_OK or a B_MAIL_* code
    int32 count = 0;         // messages delivered into the inbox
};

// The kit's code for a fetch status.
status_t StatusForFetch(mail::FetchStatus status);

// Runs one check on the calling thread; `progress` (may be empty) is called
// as the fetch advances. Never throws.
[[nodiscard]] CheckOutcome RunCheck(const mail::ProgressFn& progress);

}  // namespace maild
