#pragma once
// How the kit and the mail daemon talk: a Unix stream socket in a directory
// that only the user can enter, the peer's uid checked on both sides, and
// flattened BMessages in frames of a little-endian u32 length and the bytes.
//
// A daemon serves one platform root: each root has a socket of its own, and
// each request names the caller's root, which the daemon compares with its
// own. Conversation: the kit sends one kCheckRequest
//   "root"      string  the caller's platform root
//   "user", "password", "host"  strings: the POP account to check
//   "progress"  bool    whether it wants progress frames
//   "files"     bool    whether it wants the names of the files published
//   "sign_in"   string  "browser" or "device": how an OAuth 2.0 host that
//                       has no usable token signs in (absent: browser)
//   "session"   strings "NAME=value" of the caller's graphical session
//                       (SignInSession.h), where the browser opens
// (or a kBaselineRequest with the same fields: remember every message the
// server lists as fetched, fetch none; a daemon that predates it drops the
// client rather than run a check)
// and the daemon answers with any number of kCheckProgress, if asked (a
// sign-in's frames always), then, if asked, kCheckFiles frames ("name": up
// to kFilesPerFrame leaf names in the inbox of the files this check placed
// there, our own hex names), then one kCheckResult ("status", "count",
// "reason": our own words on a failure, and "note": our own words on what
// stayed on the server, on success too; never server text or a secret;
// "mailbox": the mailbox's key in the inbox record, mail/InboxRecord.h, once
// the check got that far), and closes. The names come in frames of their own so that a check of
// thousands of messages needs no larger frame than a request. A progress
// frame's "state" is a B_MAIL_CHECK_* value; a sign-in's frame has "url"
// (device: where to enter the code) and, for the device grant, "code".

#include <app/Message.h>
#include <app/SupportDefs.h>
#include <posix/Deadline.h>
#include <posix/Io.h>
#include <posix/Result.h>
#include <posix/UniqueFd.h>

#include <chrono>
#include <span>
#include <string>

namespace mail {

constexpr uint32 kCheckRequest = 0x4D63686B;     // 'Mchk'
constexpr uint32 kBaselineRequest = 0x4D62736C;  // 'Mbsl'
constexpr uint32 kCheckProgress =
    0x4D707267;  // 'Mprg': message, messages, bytes, total_bytes, state, url, code
constexpr uint32 kCheckResult = 0x4D726573;  // 'Mres': status, count, reason
constexpr uint32 kCheckFiles = 0x4D66696C;   // 'Mfil': name, name, ...

// Our frames are a few hundred bytes, a frame of names some 40 KiB;
// anything beyond this is not ours.
constexpr size_t kMaxFrameBytes = 64 * 1024;
// A name is 64 hex digits and maybe a short suffix, 4 bytes of length
// before it: 512 of them stay well inside a frame.
constexpr int32 kFilesPerFrame = 512;
// The kit sends its request as soon as it is connected: a request that has
// not gone out (kit) or come in (daemon) by then is not coming, and the
// daemon drops that client.
constexpr std::chrono::seconds kRequestTimeout{5};

// The user's directory for the daemon's sockets and locks:
// $XDG_RUNTIME_DIR/corvane when XDG_RUNTIME_DIR is an absolute path, else
// /run/user/<uid>/corvane when that is the user's own private directory (a
// cron job beside a desktop session), else
// ${XDG_CACHE_HOME:-$HOME/.cache}/corvane/run: never a place that another
// user can claim first. Empty when none is known.
std::string DaemonSocketDir();
// The socket and lock file of the daemon of the current platform root:
// mail_daemon.sock for the default root, mail_daemon-<hash of the root>.sock
// for any other.
std::string DaemonSocketPath();
std::string DaemonLockPath();

// Creates the socket directory with mode 0700 (and its missing parents) or
// checks an existing one: a real directory of this user that nobody else
// can enter. The error names the directory and the reason.
posix::Result<> PrepareSocketDir();

// True when the process at the other end of `fd` runs as this user.
[[nodiscard]] bool PeerIsSameUser(int fd);

// Sends one frame. B_TIMED_OUT past the deadline, B_IO_ERROR when the peer
// is gone, B_BAD_VALUE when the message is too large. The flattened bytes
// are overwritten afterwards (a request carries a password).
[[nodiscard]] status_t SendFrame(int fd, const BMessage& message, posix::Deadline deadline);
// Receives one frame. B_TIMED_OUT past the deadline, B_CANCELED when one of
// `cancel` fires, B_ENTRY_NOT_FOUND when the peer closed before a frame
// began, B_IO_ERROR when it closed inside one, B_BAD_DATA for an oversized
// frame or one that does not unflatten.
[[nodiscard]] status_t ReceiveFrame(int fd, BMessage* message, posix::Deadline deadline,
                                    std::span<const posix::Watch> cancel = {});

// Connects to the daemon's socket of the current root and checks the peer.
// Fails when no daemon of this user answers (nothing there, refused,
// foreign peer or directory, path too long); the error says which.
posix::Result<posix::UniqueFd> ConnectToDaemon();
// True while a daemon of this user and root answers on its socket
// (connects and closes again without a request).
bool DaemonAnswers();

}  // namespace mail
