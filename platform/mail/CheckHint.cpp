/*
 * Turns the result code of a mail check into one line of advice. mail_check_hint picks a pattern,
 * by code from kHints or, for a rejected certificate, by the wording of the reason from
 * kCertificateHints, and Fill puts the user and host into it. Both tables are constant and nothing
 * is kept between calls. The reason only selects a pattern; its text never appears in the result.
 */
#include <mail/CheckHint.h>

#include <mail/MailKit.h>

#include <cstring>
#include <string_view>

namespace {

// The hints, one per code; "%u" stands for the user, "%h" for the host.
struct Hint {
    status_t code;
    const char* text;
};

// Searched from the top, so the first row for a code wins. B_MAIL_CERTIFICATE_FAILED has no row
// here because its advice depends on the reason. A text may use a placeholder more than once, as
// the B_MAIL_PLAINTEXT_REFUSED row does with %h.
constexpr Hint kHints[] = {
    {B_MAIL_NO_DAEMON,
     "start the mail daemon (systemctl --user start corvane-mail.socket), or see its log in "
     "~/.local/state/corvane"},
    {B_MAIL_UNKNOWN_USER,
     "the server does not know user %u; check the user name (many providers want the full address)"},
    {B_MAIL_WRONG_PASSWORD,
     "the server refused user %u; check the password, or whether POP is enabled for the account"},
    {B_MAIL_UNKNOWN_HOST, "check the POP3 server name %h and the network connection"},
    {B_MAIL_ACCESS_ERROR, "check the POP3 server %h and its port (995 for POP3 over TLS), and the network"},
    {B_MAIL_TLS_FAILED, "try tls = implicit or tls = starttls in a [host %h] section of mail_daemon.conf"},
    {B_MAIL_DELIVERY_FAILED,
     "the mail stays on the server; make room on the disk or fix the inbox, then check again"},
    {B_MAIL_MAILBOX_IN_USE, "another program is reading this mailbox; check again when it has finished"},
    {B_MAIL_SERVER_UNAVAILABLE, "the server is busy or down; check again later"},
    {B_MAIL_BAD_CREDENTIALS, "check the user name and the password (each at most 63 bytes)"},
    {B_MAIL_PLAINTEXT_REFUSED,
     "use the server's TLS port (%h:995), or set tls in a [host %h] section of mail_daemon.conf"},
    {B_MAIL_PROTOCOL_ERROR, "the server's answer was not POP3 as we know it; check the host and port %h"},
    {B_MAIL_NO_ACCOUNT, "fill in the user name and the POP3 server"},
    {B_MAIL_BAD_SETTINGS,
     "correct that line (mail_daemon.conf(5) lists each key); the next check reads the file again"},
    {B_MAIL_DAEMON_FAILED,
     "see the mail daemon's log in ~/.local/state/corvane, or journalctl --user -u corvane-mail"},
    {B_MAIL_SERVER_TOO_SLOW, "check again later, or raise timeout_seconds in mail_daemon.conf"},
    {B_MAIL_WRONG_ROOT, "another platform root's daemon answers; stop it, or give both the same BEOS_ROOT"},
    {B_MAIL_ACCOUNT_NOT_SAVED,
     "make room on the disk, and see that the platform root's settings directory is yours"},
    {B_MAIL_SIGN_IN_NEEDED, "check again and finish the sign-in in the browser when it opens"},
    {B_MAIL_SIGN_IN_FAILED,
     "check again and sign in as %u; see the host's oauth_client_id in mail_daemon.conf"},
    {B_MAIL_SIGN_IN_UNSUPPORTED, "the server offers no OAuth sign-in; set auth = password for [host %h]"},
    {B_MAIL_LOGIN_DELAY, "the server allows a sign-in only every few minutes; check again later"},
};

// A rejected certificate: what to do depends on the check that failed.
struct CertificateHint {
    // Compared as a case-sensitive substring, so a change in the daemon's wording makes the lookup
    // fall back to kCertificateDefault.
    const char* reason;  // the first words of the daemon's reason
    const char* text;
};

// Order counts when a reason contains two of these phrases: the earlier row is used.
constexpr CertificateHint kCertificateHints[] = {
    {"host name check failed",
     "the certificate is not for %h: use the host name it was issued for, or trust it with pin_sha256 in a "
     "[host %h] section of mail_daemon.conf"},
    {"self-signed certificate",
     "to trust it, put its SHA-256 as pin_sha256 (or its CA as ca_file) in a [host %h] section of "
     "mail_daemon.conf; docs/mail-settings.md shows how"},
    {"untrusted certificate",
     "to trust its issuer, give its CA as ca_file (or pin it with pin_sha256) in a [host %h] section of "
     "mail_daemon.conf"},
    {"expired certificate",
     "check this computer's date; if it is right, the server's certificate must be renewed (or pinned with "
     "pin_sha256)"},
    {"certificate not yet valid", "check this computer's date and time, then check again"},
    {"pin check failed",
     "the server's certificate changed: once you trust the new one, put its SHA-256 as pin_sha256 for "
     "[host %h]"},
};

constexpr char kCertificateDefault[] =
    "to trust the server, give its CA as ca_file or pin it with pin_sha256 in a [host %h] section of "
    "mail_daemon.conf";

// Copies the pattern and replaces each %u and %h. With host "mail", "(%h:995)" becomes
// "(mail:995)"; with a null or empty host it becomes "((none):995)".
std::string Fill(std::string_view pattern, const char* user, const char* host)
{
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        // The length test comes before the look at the next character, so a '%' at the very end is
        // copied as it is, like one before another letter.
        if (pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == 'u' || pattern[i + 1] == 'h')) {
            const char* value = pattern[i + 1] == 'u' ? user : host;
            // The value goes straight to the output and is not scanned again, so a user name
            // containing "%h" stays unchanged.
            out += value != nullptr && *value != '\0' ? value : "(none)";
            // Skips the placeholder's letter; the loop's own step passes the '%'.
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

const char* CertificatePattern(const char* reason)
{
    // strstr must not get a null pointer, so a missing reason goes straight to the default text.
    if (reason != nullptr) {
        for (const CertificateHint& hint : kCertificateHints)
            if (std::strstr(reason, hint.reason) != nullptr)
                return hint.text;
    }
    return kCertificateDefault;
}

}  // namespace

std::string mail_check_hint(status_t code, const char* user, const char* host, const char* reason)
{
    // Handled before the table, as this is the one code whose advice needs the reason.
    if (code == B_MAIL_CERTIFICATE_FAILED)
        return Fill(CertificatePattern(reason), user, host);
    for (const Hint& hint : kHints)
        if (hint.code == code)
            return Fill(hint.text, user, host);
    // Success, like a code without a row, ends here with an empty string, so callers can test for
    // empty before printing.
    return {};
}
