// The advice beside a failed check: by the code, and for a rejected
// certificate by the check that failed, as the daemon's reason names it.
#include <mail/CheckHint.h>
#include <mail/MailKit.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CheckHint, SaysWhatToDoByTheCodeAndTheCertificatesFailedCheck)
{
    struct Case {
        status_t code;
        const char* reason;
        std::string piece;  // a part of the hint that says what to do
    };
    const Case cases[] = {
        {B_MAIL_WRONG_PASSWORD, "",
         "the server refused user anna; check the password, or whether POP is enabled for the account"},
        {B_MAIL_CERTIFICATE_FAILED, "host name check failed: Hostname mismatch",
         "the certificate is not for pop.example:995: use the host name it was issued for"},
        {B_MAIL_CERTIFICATE_FAILED, "self-signed certificate: self-signed certificate",
         "put its SHA-256 as pin_sha256 (or its CA as ca_file) in a [host pop.example:995] section"},
        {B_MAIL_CERTIFICATE_FAILED, "untrusted certificate: unable to get local issuer certificate",
         "give its CA as ca_file"},
        {B_MAIL_CERTIFICATE_FAILED, "expired certificate: certificate has expired",
         "check this computer's date"},
        {B_MAIL_CERTIFICATE_FAILED, "pin check failed: the certificate does not match its pin",
         "the server's certificate changed"},
        {B_MAIL_CERTIFICATE_FAILED, "the CA file cannot be read", "give its CA as ca_file or pin it"},
        {B_MAIL_BAD_SETTINGS, "/x/mail_daemon.conf, line 3: unknown key", "correct that line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        const std::string hint = mail_check_hint(c.code, "anna", "pop.example:995", c.reason);
        EXPECT_NE(hint.find(c.piece), std::string::npos) << hint;
        EXPECT_EQ(hint.find('\n'), std::string::npos) << "one line";
    }
    // Nothing to do about success or a cancelled check; no user shows as such.
    EXPECT_EQ(mail_check_hint(B_OK, "anna", "h", ""), "");
    EXPECT_EQ(mail_check_hint(B_MAIL_CHECK_CANCELLED, "anna", "h", ""), "");
    EXPECT_NE(mail_check_hint(B_MAIL_UNKNOWN_USER, nullptr, nullptr, nullptr).find("user (none)"),
              std::string::npos);
    // Every failure a user can meet has a hint.
    for (uint32 code = 0x80008000u; code <= 0x80008017u; ++code) {
        if (code == static_cast<uint32>(B_MAIL_CHECK_CANCELLED))
            continue;
        EXPECT_FALSE(mail_check_hint(static_cast<status_t>(code), "u", "h", "").empty()) << std::hex << code;
    }
}

}  // namespace
