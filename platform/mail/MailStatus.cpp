#include <mail/MailKit.h>

namespace {

struct StatusText {
    status_t code;
    const char* text;  // at most 31 bytes
};

// The one table of the mail service's result texts (docs/mail-status.md).
constexpr StatusText kStatusTexts[] = {
    {B_OK, "Mail fetched"},
    {B_MAIL_NO_DAEMON, "Mail Daemon not started"},
    {B_MAIL_UNKNOWN_USER, "Unknown User Name"},
    {B_MAIL_WRONG_PASSWORD, "Wrong Password"},
    {B_MAIL_UNKNOWN_HOST, "Unknown Host"},
    {B_MAIL_ACCESS_ERROR, "Connection failed"},
    {B_MAIL_TLS_FAILED, "TLS handshake failed"},
    {B_MAIL_CERTIFICATE_FAILED, "Server certificate rejected"},
    {B_MAIL_DELIVERY_FAILED, "Could not store mail"},
    {B_MAIL_MAILBOX_IN_USE, "Mailbox in use"},
    {B_MAIL_SERVER_UNAVAILABLE, "Mail server unavailable"},
    {B_MAIL_BAD_CREDENTIALS, "Invalid user name or password"},
    {B_MAIL_PLAINTEXT_REFUSED, "Server offers no TLS"},
    {B_MAIL_PROTOCOL_ERROR, "POP3 protocol error"},
    {B_MAIL_NO_ACCOUNT, "No POP account set"},
    {B_MAIL_BAD_SETTINGS, "Mail settings invalid"},
    {B_MAIL_DAEMON_FAILED, "Mail daemon failed"},
    {B_MAIL_SERVER_TOO_SLOW, "Mail server too slow"},
    {B_MAIL_CHECK_CANCELLED, "Mail check cancelled"},
    {B_MAIL_WRONG_ROOT, "Mail daemon of another root"},
    {B_MAIL_ACCOUNT_NOT_SAVED, "POP account not saved"},
    {B_MAIL_SIGN_IN_NEEDED, "Sign-in needed"},
    {B_MAIL_SIGN_IN_FAILED, "Sign-in failed"},
    {B_MAIL_SIGN_IN_UNSUPPORTED, "Sign-in not supported by server"},
    {B_MAIL_LOGIN_DELAY, "Too soon: server asks to wait"},
    {B_MAIL_SIGN_IN_UNREACHABLE, "Sign-in server unreachable"},
    {B_MAIL_KEYRING_LOCKED, "Keyring locked"},
    {B_MAIL_NO_PASSWORD, "No password"},
};

// Counts bytes up to the terminating NUL, which is not included. "Sign-in not supported by server"
// comes to exactly 31 and passes; one more character would fail the assertion below.
constexpr bool TextsFit()
{
    for (const StatusText& entry : kStatusTexts) {
        size_t n = 0;
        while (entry.text[n] != '\0')
            ++n;
        if (n > 31)
            return false;
    }
    return true;
}
static_assert(TextsFit(), "result texts hold at most 31 bytes");

}  // namespace

// A code without an entry gives nullptr, so callers must test before printing. The text is a
// string literal: valid for the whole run and not to be freed.
const char* mail_status_text(status_t code)
{
    for (const StatusText& entry : kStatusTexts) {
        if (entry.code == code)
            return entry.text;
    }
    return nullptr;
}
