// What a server says goes into the log without any secret of the session,
// in whatever form the server echoes it.
#include "Log.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(LogMasking, EverySecretIsMaskedAsLiteralHexAndBase64AtAnyAlignment)
{
    const std::vector<mail::Secret> secrets = {"ya29.tok-en_Secret", "ab"};
    struct Case {
        const char* name;
        const char* said;
        const char* logged;
    };
    const Case cases[] = {
        {"literal", "bad token ya29.tok-en_Secret here", "bad token *** here"},
        {"XOAUTH2 response", "got dXNlcj1qb2UBYXV0aD1CZWFyZXIgeWEyOS50b2stZW5fU2VjcmV0AQE= back",
         "got *** back"},
        {"base64, offset 0", "[eWEyOS50b2stZW5fU2VjcmV0]", "[***]"},
        {"base64, offset 1", "eHlhMjkudG9rLWVuX1NlY3JldA==.", "***."},
        {"base64, offset 2", "(eHl5YTI5LnRvay1lbl9TZWNyZXQ=)", "(***)"},
        {"hex", "796132392E746F6B2D656E5F536563726574", "***"},
        {"a short secret: its literal only", "ab YWI= 6162", "*** YWI= 6162"},
        {"nothing secret", "+OK fine", "+OK fine"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mail::daemon::log::Masked(c.said, secrets), c.logged) << c.name;
    // Masked text is sanitized like any other.
    EXPECT_EQ(mail::daemon::log::Masked("a\r\nb", {}), "a\\x0d\\x0ab");
}

}  // namespace
