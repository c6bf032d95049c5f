#pragma once
// One account's check, as Corvane's "Check E-Mail" makes it, with the same
// move step (mail/deliver/Move.h): only the checked mailbox's files go to
// the account's destination, this check's and those earlier checks of it
// left in the inbox.

#include <store/Eintrag.h>

#include <mail/MailKit.h>

#include <string>

namespace mailcheck {

struct AccountOutcome {
    status_t status = B_OK;    // of the check
    int32 count = 0;           // messages fetched (B_OK)
    int32 placed = 0;          // files named for this check (also on a failure to publish)
    int32 moved = 0;           // files that left the inbox (earlier checks' of the mailbox too)
    int32 notMoved = 0;        // the mailbox's files left in the inbox by a failed move
    std::string moveProblem;   // why the first of them stayed
    bool noDirectory = false;  // the account names no destination: all left in the inbox
    std::string reason;        // the daemon's words on a failure, ours, never a secret
    std::string note;          // the daemon's words on what stayed on the server
    bool baseline = false;     // a baseline, not a check
    // Succeeded, and the mail is where the account wants it; a check that
    // the server's LOGIN-DELAY does not allow yet is not a failure either.
    bool Ok() const { return (status == B_OK && notMoved == 0) || status == B_MAIL_LOGIN_DELAY; }
};

// Checks `account` (user, password, server from the record; POP account 0
// is not touched) and moves the mailbox's files from the platform inbox
// into its destination, which counts from `baseDir` when relative. `progress` is
// called on the calling thread while the check runs. Any thread; blocks
// until the check and the move have ended.
[[nodiscard]] AccountOutcome CheckAccount(const Eintrag& account, const std::string& baseDir,
                                          const mail_progress_hook& progress,
                                          const mail_check_options& options = mail_check_options());

// The account's result line without its name: "Downloaded E-Mails: 3",
// "Downloaded E-Mails: 3, 1 not moved (not a directory)", "Wrong Password",
// the daemon's note behind it ("Downloaded E-Mails: 3; 2 left on the server
// (larger than 10 MiB)"), "not yet: the server allows ..." for LOGIN-DELAY.
std::string ResultText(const AccountOutcome& outcome);

}  // namespace mailcheck
