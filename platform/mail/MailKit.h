#pragma once
// The Mail Kit: the platform's POP account settings and its mail check.
//
// The check itself runs in the mail daemon, a separate process that the kit
// reaches over a private Unix socket. Every function here may be called from
// any thread; check_for_mail blocks its caller until the fetch has ended.

#include <app/SupportDefs.h>

#include <functional>
#include <string>
#include <vector>

// The user name and the password take 63 bytes, the host 63: full addresses
// as user names and generated passwords are longer than the classic 31.
constexpr int32 B_MAX_USER_NAME_LENGTH = 64;
constexpr int32 B_MAX_HOST_NAME_LENGTH = 64;

// One POP account of the platform's mail settings. The layout is fixed:
// callers zero-fill it and copy terminated texts in. It is 464 bytes; the
// settings file still reads records of the classic 400-byte layout (32-byte
// user name and password), as earlier versions saved them.
struct mail_pop_account {
    char pop_name[B_MAX_USER_NAME_LENGTH];
    char pop_password[B_MAX_USER_NAME_LENGTH];
    char pop_host[B_MAX_HOST_NAME_LENGTH];
    char real_name[128];
    char reply_to[128];
    int32 days;
    int32 interval;
    int32 begin_time;
    int32 end_time;
};
static_assert(sizeof(mail_pop_account) == 464, "mail_pop_account is a 464-byte record");

// Results of check_for_mail beyond B_OK.
constexpr status_t B_MAIL_NO_DAEMON = static_cast<status_t>(0x80008000u);
constexpr status_t B_MAIL_UNKNOWN_USER = static_cast<status_t>(0x80008001u);
constexpr status_t B_MAIL_WRONG_PASSWORD = static_cast<status_t>(0x80008002u);
constexpr status_t B_MAIL_UNKNOWN_HOST = static_cast<status_t>(0x80008003u);
constexpr status_t B_MAIL_ACCESS_ERROR = static_cast<status_t>(0x80008004u);
// Codes of this platform beyond the classic table (their texts: mail_status_text).
constexpr status_t B_MAIL_TLS_FAILED = static_cast<status_t>(0x80008005u);
constexpr status_t B_MAIL_CERTIFICATE_FAILED = static_cast<status_t>(0x80008006u);
constexpr status_t B_MAIL_DELIVERY_FAILED = static_cast<status_t>(0x80008007u);
constexpr status_t B_MAIL_MAILBOX_IN_USE = static_cast<status_t>(0x80008008u);
constexpr status_t B_MAIL_SERVER_UNAVAILABLE = static_cast<status_t>(0x80008009u);
constexpr status_t B_MAIL_BAD_CREDENTIALS = static_cast<status_t>(0x8000800Au);
constexpr status_t B_MAIL_PLAINTEXT_REFUSED = static_cast<status_t>(0x8000800Bu);
constexpr status_t B_MAIL_PROTOCOL_ERROR = static_cast<status_t>(0x8000800Cu);
constexpr status_t B_MAIL_NO_ACCOUNT = static_cast<status_t>(0x8000800Du);
constexpr status_t B_MAIL_BAD_SETTINGS = static_cast<status_t>(0x8000800Eu);
constexpr status_t B_MAIL_DAEMON_FAILED = static_cast<status_t>(0x8000800Fu);
constexpr status_t B_MAIL_SERVER_TOO_SLOW = static_cast<status_t>(0x80008010u);
constexpr status_t B_MAIL_CHECK_CANCELLED = static_cast<status_t>(0x80008011u);
constexpr status_t B_MAIL_WRONG_ROOT = static_cast<status_t>(0x80008012u);
// Not a result of check_for_mail: for a caller whose set_pop_account failed.
constexpr status_t B_MAIL_ACCOUNT_NOT_SAVED = static_cast<status_t>(0x80008013u);
constexpr status_t B_MAIL_SIGN_IN_NEEDED = static_cast<status_t>(0x80008014u);
constexpr status_t B_MAIL_SIGN_IN_FAILED = static_cast<status_t>(0x80008015u);
constexpr status_t B_MAIL_SIGN_IN_UNSUPPORTED = static_cast<status_t>(0x80008016u);
constexpr status_t B_MAIL_LOGIN_DELAY = static_cast<status_t>(0x80008017u);
constexpr status_t B_MAIL_SIGN_IN_UNREACHABLE = static_cast<status_t>(0x80008018u);
constexpr status_t B_MAIL_KEYRING_LOCKED = static_cast<status_t>(0x80008019u);
constexpr status_t B_MAIL_NO_PASSWORD = static_cast<status_t>(0x8000801Au);

// Stores `account` as POP account `index` (only 0 is used by callers) and,
// with `save`, writes the mail settings file atomically (mode 0600) into the
// platform root's settings directory, which must be a real directory of the
// user. Without `save` the account is kept in this process only.
// Returns B_OK, B_BAD_VALUE for a null account, a negative index or a text
// without its terminator, or an I/O error code (B_NOT_ALLOWED for a
// settings directory that is a link or another user's).
[[nodiscard]] status_t set_pop_account(const mail_pop_account* account, int32 index = 0, bool save = true);

// Reads POP account `index` from the saved settings. B_BAD_INDEX if unset.
[[nodiscard]] status_t get_pop_account(mail_pop_account* account, int32 index = 0);

// What a running check is doing (mail_check_progress.state).
enum : int32 {
    B_MAIL_CHECK_FETCHING = 0,
    // The host signs in with OAuth 2.0 and the check waits until the user
    // has signed in in the browser that the daemon opened.
    B_MAIL_CHECK_SIGN_IN_BROWSER = 1,
    // The same through the device grant: the user enters sign_in_code at
    // sign_in_url on any device (mail_check_options.device_sign_in).
    B_MAIL_CHECK_SIGN_IN_DEVICE = 2,
};

// Progress of a running check, as the daemon reports it.
struct mail_check_progress {
    int32 message;   // 1-based index of the message being fetched, 0 before the first
    int32 messages;  // messages to fetch in this check
    int64 bytes;     // bytes received so far in this check
    int64 total_bytes;
    int32 state = B_MAIL_CHECK_FETCHING;
    const char* sign_in_url = "";   // for a sign-in: where. Valid during the hook only
    const char* sign_in_code = "";  // for the device grant: the code to enter
};
typedef std::function<void(const mail_check_progress&)> mail_progress_hook;

// How a check that needs an interactive OAuth 2.0 sign-in gets it.
struct mail_check_options {
    // False: the daemon opens the browser in the caller's graphical session
    // (its DISPLAY, WAYLAND_DISPLAY, XAUTHORITY, BROWSER and session bus go
    // with the request). True: the device grant, whose code and URL reach
    // the progress hook, for a caller without a browser.
    bool device_sign_in = false;
    // Instead of a check: every message now on the server is remembered as
    // fetched and none is fetched (a host that keeps mail on the server);
    // mail_last_check_note() says how many.
    bool baseline = false;
};

// Has the mail daemon of this process's platform root fetch the mail of POP
// account 0, as this process last set it (saved or not), else as the root's
// settings hold it at the moment of the call, and blocks until it has
// ended. The account travels with the request, so callers that check at
// the same time each get their own account's mail and count.
// Returns B_OK with `*count` the number of messages that now lie as files
// in the platform inbox for this mailbox (including ones that an earlier
// check of it made durable but could not report), or one of the B_MAIL_*
// codes (`*count` 0); B_BAD_VALUE for a null count. A failed check's
// messages are kept apart and reach the inbox with the mailbox's next
// successful check, so another account's check never moves them.
// The progress hook, when given, is called on the calling thread. Checks of
// different mailboxes run at the same time; a second check of one mailbox
// waits for the first. mail_cancel_checks() ends every waiting call of the
// process with B_MAIL_CHECK_CANCELLED.
[[nodiscard]] status_t check_for_mail(int32* count);
[[nodiscard]] status_t check_for_mail(int32* count, const mail_progress_hook& progress);
[[nodiscard]] status_t check_for_mail(int32* count, const mail_progress_hook& progress,
                                      const mail_check_options& options);

// Has the mail daemon fetch the mail of `account`, a record filled as for
// set_pop_account, without storing it anywhere: POP account 0 and the saved
// settings stay as they are, so threads of one process may each check an
// account of their own at the same time. Results, count, progress and
// cancellation as for check_for_mail; B_BAD_VALUE for a null account or
// count or a text without its terminator. `files`, when given, is cleared
// and receives the leaf names in the platform inbox of the files that this
// check placed there, and only those: other checks' files may lie in the
// inbox beside them. They are named on B_OK (as many as `*count`) and also
// on B_MAIL_DELIVERY_FAILED, when some reached the inbox before the
// failure. A name is the daemon's own (never server text), a plain leaf
// without '/' that is neither "." nor "..". Any thread.
[[nodiscard]] status_t check_for_mail_account(const mail_pop_account* account, int32* count,
                                              const mail_progress_hook& progress = mail_progress_hook(),
                                              std::vector<std::string>* files = nullptr);

// The same with the options of a check (a baseline, the device grant).
[[nodiscard]] status_t check_for_mail_account(const mail_pop_account* account, int32* count,
                                              const mail_progress_hook& progress,
                                              std::vector<std::string>* files,
                                              const mail_check_options& options);

// Ends every check_for_mail of this process that is waiting, and every later
// one, with B_MAIL_CHECK_CANCELLED; the daemon cancels those checks at their
// next safe point (nothing uncommitted is deleted on the server). Any thread;
// the application calls it when it starts to quit.
void mail_cancel_checks();

// Our own words on why the last check_for_mail of the calling thread failed
// (a refused directory, the daemon's reason), or empty. Never server text
// or a secret.
const char* mail_last_check_reason();

// Our own words on what the last check_for_mail of the calling thread left
// on the server or did not deliver again ("2 left on the server (larger
// than 10 MiB)"), also after success; or empty.
const char* mail_last_check_note();
// The key of the mailbox that the last check_for_mail of the calling thread
// reached (mail/InboxRecord.h: where its files not yet moved are listed),
// or empty when the check did not get that far.
const char* mail_last_check_mailbox();

// Short English text (at most 31 bytes) for a result code of check_for_mail,
// or nullptr for a code that the mail service does not define. B_OK gives
// "Mail fetched": the count belongs to the caller's own text.
const char* mail_status_text(status_t code);

// Starts the mail daemon of this platform root unless one is running or the
// daemon settings turn autostart off. The executable is looked for next to
// the running executable, then in its prefix's libexec/corvane (the build
// tree has the same layout), then in the install's libexec and bin
// directories, then on PATH; it runs detached (own
// session, stdin and stdout on /dev/null), logs to
// $XDG_STATE_HOME/corvane/mail_daemon.log and ends after a time without
// clients. Waits (with a deadline) until it answers. Returns B_OK when a
// daemon is reachable, B_NOT_ALLOWED when autostart is off and none runs,
// B_ENTRY_NOT_FOUND when no executable was found, B_MAIL_NO_DAEMON when it
// did not come up (mail_last_check_reason() then says why, where known).
// Any thread; the application starts it off its main thread.
status_t mail_daemon_ensure_running();
