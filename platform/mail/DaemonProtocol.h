#pragma once
// How the kit and the mail daemon talk: a Unix stream socket in a directory
// that only the user can enter, the peer's uid checked on both sides, and
// flattened BMessages in frames of a little-endian u32 length and the bytes.
//
// Conversation: the kit sends one kCheckRequest (bool "progress": whether it
// wants progress); the daemon answers with any number of kCheckProgress, if
// asked, and then one kCheckResult, and closes.

#include <app/Message.h>
#include <app/SupportDefs.h>

#include <chrono>
#include <string>

namespace mail {

constexpr uint32 kCheckRequest = 0x4D63686B;   // 'Mchk'
constexpr uint32 kCheckProgress = 0x4D707267;  // 'Mprg': message, messages, bytes, total_bytes
constexpr uint32 kCheckResult = 0x4D726573;    // 'Mres': status, count

// Our frames are a few hundred bytes; anything near this is not ours.
constexpr size_t kMaxFrameBytes = 64 * 1024;

// $XDG_RUNTIME_DIR/corvane when XDG_RUNTIME_DIR is an absolute path, else
// /tmp/corvane-<uid>. The socket and the daemon's lock file live there.
std::string DaemonSocketDir();
std::string DaemonSocketPath();
std::string DaemonLockPath();

// Creates the directory with mode 0700 or checks an existing one: it must be
// a real directory owned by this user that nobody else can enter. Returns
// B_OK, B_NOT_ALLOWED for a foreign or open directory, or an I/O code.
[[nodiscard]] status_t PreparePrivateDir(const std::string& dir);

// True when the process at the other end of `fd` runs as this user.
[[nodiscard]] bool PeerIsSameUser(int fd);

using Deadline = std::chrono::steady_clock::time_point;

// Sends one frame. B_TIMED_OUT past the deadline, B_IO_ERROR when the peer
// is gone, B_BAD_VALUE when the message is too large.
[[nodiscard]] status_t SendFrame(int fd, const BMessage& message, Deadline deadline);
// Receives one frame. B_TIMED_OUT past the deadline, B_ENTRY_NOT_FOUND when
// the peer closed before a frame began, B_IO_ERROR when it closed inside one,
// B_BAD_DATA for an oversized frame or one that does not unflatten.
[[nodiscard]] status_t ReceiveFrame(int fd, BMessage* message, Deadline deadline);

// Connects to the daemon's socket and checks the peer. Returns a descriptor
// or -1 when no daemon of this user answers (nothing there, refused, foreign
// peer, path too long).
[[nodiscard]] int ConnectToDaemon();
// True while a daemon of this user answers on its socket (connects and
// closes again without a request).
bool DaemonAnswers();

}  // namespace mail
