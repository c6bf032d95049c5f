#pragma once
// What mailcheck --notify tells the desktop after a run of the account
// file's checks: one notification for the mail that came ("3 new messages:
// home 2, work 1") and one for the accounts that need the user (a sign-in,
// a password), never one per message, none when nothing came and nothing
// needs the user. Sent to org.freedesktop.Notifications on the session bus
// (sd-bus). Where the server offers actions, the mail's notification has
// "Open" for each account that brought mail, and mailcheck waits until the
// notification is closed (bounded by kActionWait) to open the account's
// destination with the mail reader of the settings, or xdg-open. Without a
// session bus or a server the run goes on; Notify says why once.

#include <mail/MailKit.h>

#include <chrono>
#include <string>
#include <vector>

namespace mailcheck {

// How long mailcheck stays for a click on "Open" after its checks: the
// timer's next run waits meanwhile, so well below its 15 minutes.
constexpr std::chrono::minutes kActionWait{5};
// "Open" buttons of one notification; more would not fit a desktop's bubble.
constexpr size_t kMaxOpenActions = 3;

struct ArrivedMail {
    std::string name;         // printable account name
    int32 count = 0;          // messages this run brought
    std::string destination;  // host path to open; empty: none (left in the inbox)
};

struct NeedsUser {
    std::string name;  // printable account name
    std::string what;  // the result's text: "Wrong Password", "Sign-in needed"
};

// True for a result that only the user can mend.
bool NeedsTheUser(status_t status);

// "3 new messages: home 2, work 1"; "1 new message: home 1".
std::string ArrivalText(const std::vector<ArrivedMail>& arrived);
// "Mail check: 2 accounts need you" and its body, a line per account.
std::string NeedsUserTitle(const std::vector<NeedsUser>& needs);
std::string NeedsUserBody(const std::vector<NeedsUser>& needs, bool markup);

// Sends what the run brought (nothing for nothing), then waits for a click
// on "Open" as above. `reader`: the settings' mail reader command, split on
// blanks, the destination appended; empty: xdg-open. A line on `err` when
// the desktop cannot be told. Main thread, after the checks.
void Notify(const std::vector<ArrivedMail>& arrived, const std::vector<NeedsUser>& needs,
            const std::string& reader, std::FILE* err);

// Starts `reader` (or xdg-open) with `destination`, without a shell, and
// does not wait for it. False when it could not be started.
bool OpenDestination(const std::string& reader, const std::string& destination);

}  // namespace mailcheck
