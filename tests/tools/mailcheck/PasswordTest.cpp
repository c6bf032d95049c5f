#include "Password.h"

#include <mail/MailKit.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Standard input read from a file holding `input`, as when a password is
// piped into mailcheck.
mailcheck::PasswordRead ReadFrom(const std::string& input, std::string* got)
{
    char path[] = "/tmp/corvane-password-XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fd);
    EXPECT_NE(std::freopen(path, "r", stdin), nullptr);
    ::unlink(path);
    char field[B_MAX_USER_NAME_LENGTH];
    const mailcheck::PasswordRead read = mailcheck::ReadPassword(field, sizeof field, "Password: ");
    *got = field;
    return read;
}

// The account record holds 63 bytes of password: a line of 63 is taken
// whole, with LF or CR LF; one of 64 is refused, never cut.
TEST(Password, ALineOfSixtyThreeBytesFitsAndOneMoreIsRefused)
{
    struct Case {
        std::string input;
        mailcheck::PasswordRead read;
        std::string field;
    } cases[] = {
        {std::string(31, 'a') + "\n", mailcheck::PasswordRead::Got, std::string(31, 'a')},
        {std::string(32, 'b') + "\n", mailcheck::PasswordRead::Got, std::string(32, 'b')},
        {std::string(63, 'c') + "\n", mailcheck::PasswordRead::Got, std::string(63, 'c')},
        {std::string(63, 'd') + "\r\n", mailcheck::PasswordRead::Got, std::string(63, 'd')},
        {std::string(63, 'e'), mailcheck::PasswordRead::Got, std::string(63, 'e')},
        {std::string(64, 'f') + "\n", mailcheck::PasswordRead::TooLong, ""},
        {"", mailcheck::PasswordRead::Missing, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.size());
        std::string field;
        EXPECT_EQ(ReadFrom(c.input, &field), c.read);
        EXPECT_EQ(field, c.field);
    }
}

}  // namespace
