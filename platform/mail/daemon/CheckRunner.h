#pragma once
// One mail check: the caller's account, a snapshot of the settings taken
// when it starts, the mailbox's lock, the fetch into the held directory,
// and on success the move of the mailbox's held messages into the inbox.

#include "TokenCheck.h"

#include <app/SupportDefs.h>
#include <mail/settings/DaemonSettings.h>
#include <mail/Secret.h>
#include <mail/pop3/Fetch.h>
#include <posix/Io.h>

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace mail::daemon {

// What a client asks for: its own root and account, never the daemon's.
struct CheckRequest {
    std::string root;
    std::string user;
    mail::Secret password;
    std::string host;
    // For a host that signs in with a token and has none yet.
    bool deviceSignIn = false;
    // The client wants the names of the files placed in the inbox.
    bool wantsFiles = false;
    // Remember every message now on the server as fetched, fetching none
    // (keep-on-server hosts only).
    bool baseline = false;
    mail::oauth::BrowserSession session;
};

struct CheckOutcome {
    status_t status = B_OK;  // B_OK or a B_MAIL_* code
    int32 count = 0;         // messages now in the inbox for this mailbox
    std::string reason;      // our own words on a failure; no secret, no server text
    // Leaf names in the inbox of the files this check placed there (also
    // those moved before a failure to publish the rest), when the request
    // wants them.
    std::vector<std::string> files;
    // Our own words on what stayed on the server or was not delivered again
    // (CheckRounds.h), on success too; empty when nothing is worth saying.
    std::string note;
    // The mailbox's key in the inbox record (mail/InboxRecord.h), once the
    // check has opened its delivery; empty before.
    std::string mailbox;
};

// The names a check's mailbox goes by.
struct MailboxNames {
    // Host (lower case) and port, port 0 resolved by mail::pop3::MailboxPort():
    // the key of the delivery's directories and file names and of the UIDL
    // list, so that `host` and `host:995` are one mailbox.
    std::string mailbox;
    // The host alone (lower case), for the mailbox lock: checks of one host
    // and user take turns whatever their ports, which also covers port 0
    // falling back from 995 to 110.
    std::string lockHost;
};
MailboxNames NamesOf(const mail::pop3::ServerSettings& server);

// The kit's code for a fetch status.
status_t StatusForFetch(mail::pop3::FetchStatus status);

// A second check of a mailbox waits this long for the first one to end.
constexpr std::chrono::minutes kMailboxWait{10};

// Takes one of the daemon's check slots, waiting for one; false when the
// check was cancelled meanwhile.
using SlotFn = std::function<bool()>;

// Runs one check on the calling thread; `progress` (may be empty) is called
// as the fetch advances, `signIn` (may be empty) when it waits for the user
// to sign in; any of `cancel` firing ends it at its next safe point
// (nothing uncommitted deleted, committed messages held). `takeSlot` (may
// be empty) is called once the mailbox is locked, so that checks queued
// behind one mailbox hold no slot that another mailbox's check could use.
// Never throws.
[[nodiscard]] CheckOutcome RunCheck(const CheckRequest& request,
                                    const mail::settings::DaemonSettings& settings,
                                    const mail::pop3::ProgressFn& progress,
                                    std::span<const posix::Watch> cancel, const SignInFn& signIn = {},
                                    const SlotFn& takeSlot = {});

}  // namespace mail::daemon
