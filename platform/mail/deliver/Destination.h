#pragma once
// Where an account's fetched messages go after the check: the step that
// takes a mailbox's files out of the platform inbox.
//
// An account's destination text reads as one of
//   |command ...        an MDA: the command runs once per message (/bin/sh -c),
//                       the message on its standard input
//   lmtp:/path/socket   LMTP (RFC 2033) over a Unix socket
//   lmtp:host:port      LMTP over TCP
//   a path              a Maildir (a directory holding cur/, new/ and tmp/),
//                       an mbox (an existing regular file, mboxrd form), or
//                       a plain directory (files moved in under their names)
//
// The contract every kind keeps: a message's inbox file may be removed only
// after Commit() has returned Ok for it, and by then the destination holds
// the message durably (Maildir: file and new/ synced; mbox: file synced;
// MDA: exit status 0; LMTP: 250 for the recipient). A kill at any moment
// loses nothing: the file is still in the inbox, or the destination holds
// it and a later Deliver() of the same file recognises that (the file's
// inbox name is a hash of its bytes) rather than delivering it twice where
// the kind can tell (mbox, Maildir, plain directory).
//
// One thread uses a Destination. Deliver() and Commit() block on the file
// system, a child process or a socket, each within a deadline.

#include <posix/Result.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace mail::deliver {

enum class Kind { Directory, Maildir, Mbox, Command, Lmtp };

struct Target {
    Kind kind = Kind::Directory;
    // Directory, Maildir, Mbox: the host path (absolute, "~" resolved).
    // Command: the command line after '|'. Lmtp: the socket path or
    // host:port after "lmtp:".
    std::string where;
};

// Why a message (or the whole destination) did not take mail.
struct Failure {
    std::string reason;      // our words, for a report: never a secret
    std::string serverText;  // what an LMTP server or an MDA's standard error said: untrusted, may be empty
    // True when the next check may well succeed (LMTP 4xx, a timeout, a
    // lock held by another program); false for a refusal that will stand
    // (LMTP 5xx, an MDA's non-zero exit). Either way the file stays.
    bool temporary = true;
};

template <typename T = void>
using Result = posix::Result<T, Failure>;

struct Options {
    // LMTP's RCPT TO and an MDA's %T: the local user's name when empty.
    std::string recipient;
    // Bound of one message's delivery (an MDA's run, an LMTP exchange), and
    // of the wait for an mbox's locks.
    std::chrono::seconds timeout{60};
    // Where a Maildir or an mbox notes the messages of a Commit() before it
    // makes them visible, so that a delivery cut short by a kill after the
    // message was placed but before its inbox file was removed is
    // recognised by the next Deliver() of that file, never made twice: a
    // file `journalName` in the directory `journalDir` (the mover's, one
    // per mailbox). No journal when journalDir < 0.
    int journalDir = -1;
    std::string journalName;
};

// One message to deliver: a regular file of the platform inbox.
struct Message {
    int inboxDir = -1;      // the inbox, opened as a directory
    std::string_view name;  // the file's leaf name there (the daemon's own, never server text)
};

class Destination {
public:
    virtual ~Destination() = default;
    // Hands one message to the destination. Ok: it is taken, durably only
    // once Commit() returns Ok. A failure concerns this message alone
    // unless the destination is unusable (then every later call fails too).
    virtual Result<> Deliver(const Message& message) = 0;
    // Makes every message taken since the last Commit() durable; only after
    // Ok may their inbox files be removed.
    virtual Result<> Commit() = 0;
    // True when Deliver() has moved the inbox file itself (a plain
    // directory renames it in): the caller then does not remove it.
    virtual bool TakesFile() const { return false; }
};

// Reads an account's destination text: "|..." and "lmtp:..." as above; a
// path with "~" or "~/" at its start is below $HOME, a relative one below
// `base` (the current directory when empty). A path that does not exist
// yet becomes a plain directory, or a Maildir when it ends in '/'.
[[nodiscard]] Result<Target> ParseTarget(const char* destDir, const std::string& base);

// Opens the destination (making a missing directory or Maildir for the
// user alone); only a destination of the user's own takes mail.
[[nodiscard]] Result<std::unique_ptr<Destination>> Open(const Target& target, const Options& options);

// The kinds that run outside our process, behind Open().
[[nodiscard]] Result<std::unique_ptr<Destination>> OpenCommand(const std::string& command,
                                                               const Options& options);
[[nodiscard]] Result<std::unique_ptr<Destination>> OpenLmtp(const std::string& where, const Options& options);

// The envelope sender of the message in `fd` (read from offset 0, the
// header only): the address of its first Return-Path, else empty. Never
// longer than kMaxSenderBytes, never holding CR, LF, NUL or blanks.
constexpr size_t kMaxSenderBytes = 512;
[[nodiscard]] std::string EnvelopeSender(int fd);

}  // namespace mail::deliver
