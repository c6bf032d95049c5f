/*
 * Prints what waits in the platform inbox, a line per mailbox and one for files that belong to
 * none, and turns the outcome into the exit status. The list and the unclaimed count come from one
 * PendingMail call.
 */
#include "Pending.h"

#include "AccountFileChecks.h"

#include <mail/deliver/Move.h>
#include <storage/PlatformPath.h>

#include <cstdio>
#include <string>

namespace mailcheck {

namespace {

std::string Count(int32 n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

int ShowPending()
{
    const std::string inbox = storage::MapPath(mail::deliver::kInbox);
    int32 unclaimed = 0;
    const std::vector<mail::deliver::PendingMailbox> pending = mail::deliver::PendingMail(&unclaimed);
    for (const mail::deliver::PendingMailbox& box : pending) {
        std::string line = inbox + ": " + Count(box.files, "message", "messages");
        // Without an account name the mailbox identifier stands in, cut to 12 characters; a
        // shorter one is printed whole.
        if (!box.account.empty())
            line += " of " + box.account + ", for " + (box.destination.empty() ? "(none)" : box.destination);
        else
            line += " of mailbox " + box.mailbox.substr(0, 12);
        line += ": " + box.why;
        std::printf("%s\n", line.c_str());
    }
    if (unclaimed > 0)
        std::printf("%s: %s that no check placed there (put there by hand, or by an older version): no "
                    "check moves them\n",
                    inbox.c_str(), Count(unclaimed, "file", "files").c_str());
    // Unclaimed files alone also count as waiting, so they too lead to kExitFailed.
    if (pending.empty() && unclaimed == 0) {
        std::printf("%s: no mail waits\n", inbox.c_str());
        return kExitOk;
    }
    return kExitFailed;
}

}  // namespace mailcheck
