#pragma once
// The move step after a check, the program's and mailcheck's alike: it
// takes a mailbox's files out of the platform inbox into the account's
// destination, and no other files. A mailbox's files are those its record
// lists (mail/InboxRecord.h): the ones its latest check published and any
// an earlier check of it left behind (a failed move, a client stopped or
// killed before its move, a daemon killed while it published). Other
// mailboxes' files stay for their own checks.
//
// One mover of a mailbox at a time: a second one (Corvane's window beside
// `mailcheck --all`) waits for the first and then finds only what is left.
// A daemon publishing for the mailbox meanwhile adds to the record under
// its lock; what it adds is moved by the next check.
//
// Any thread; blocks on the file system and on the destination (a child
// process, a socket), each within its bounds.

#include <app/SupportDefs.h>
#include <mail/deliver/Destination.h>

#include <functional>
#include <string>
#include <vector>

namespace mail::deliver {

// The platform inbox, where the daemon places the fetched files.
constexpr char kInbox[] = "/BeOS/home/mail/in";

// Messages handed to the destination per Commit(): each Commit() costs a
// few flushes, and a kill redoes at most this many (recognised, never
// twice); a batch's journal is some 100 KiB.
constexpr size_t kCommitBatch = 1024;

struct MoveRequest {
    std::string mailbox;  // its key, from mail_last_check_mailbox()
    std::string destDir;  // the account's destination text
    std::string base;     // what a relative destination counts from ("": the current directory)
    std::string account;  // "user@host", for --pending's words; no secret
    Options options;      // journalDir and journalName are the mover's own
};

struct MoveResult {
    int32 moved = 0;
    int32 stayed = 0;
    std::string reason;  // why the first file that stayed did, or why none could move
};

// Called for every file of the mailbox in the inbox, in the order they were
// found: `why` is nullptr once it has left the inbox, else the reason it
// stayed.
using MovedFn = std::function<void(const std::string& name, const char* why)>;

// Moves the mailbox's files into `request.destDir` (read by ParseTarget)
// and rewrites the record with what stayed.
[[nodiscard]] MoveResult MoveMailbox(const MoveRequest& request, const MovedFn& listed);

// True when the mailbox's record lists files that still lie in the inbox.
[[nodiscard]] bool HasPending(const std::string& mailbox);

// A mailbox with files in the inbox that no move has taken yet.
struct PendingMailbox {
    std::string mailbox;
    int32 files = 0;
    std::string account;      // as the last mover named it, or empty
    std::string destination;  // likewise
    std::string why;          // the last mover's reason, or why no move ran
};
// Every such mailbox of the platform root, and `*unclaimed`: inbox files
// that no record lists (placed before records were kept, or by hand).
[[nodiscard]] std::vector<PendingMailbox> PendingMail(int32* unclaimed);

// The result text of a check's status: the mail service's table
// (mail_status_text), "Mail check failed" for a code it does not know.
const char* CheckResultText(status_t status);

}  // namespace mail::deliver
