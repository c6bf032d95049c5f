/*
 * Checks which address EnvelopeSender() takes from a message's Return-Path field. Each case is
 * written to an anonymous memory file, whose descriptor is all the function gets, and the returned
 * string is compared with the expected one. An empty string answers alike for a null sender, a
 * missing field and a value that is refused, so a case pins the result and not its cause. A
 * separate test moves the file offset before the call.
 */
#include <mail/deliver/Destination.h>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace {

using mail::deliver::EnvelopeSender;

// The message's bytes in an anonymous file, its offset moved away from 0 as
// a caller might have left it.
int MessageFd(const std::string& bytes)
{
    // The write leaves the offset at the end of the file, so a reader that began at the current
    // offset would find nothing. The caller closes the descriptor.
    const int fd = memfd_create("message", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return fd;
}

struct SenderCase {
    const char* what;
    std::string message;
    std::string sender;
};

class EnvelopeSenderTest : public testing::TestWithParam<SenderCase> {};

TEST_P(EnvelopeSenderTest, ReadsTheFirstReturnPath)
{
    const int fd = MessageFd(GetParam().message);
    EXPECT_EQ(EnvelopeSender(fd), GetParam().sender) << GetParam().what;
    close(fd);
}

// Six bytes short of the limit because "@x.exa" has six: with it the address is exactly
// kMaxSenderBytes long and is kept, while "@x.exam" makes it one byte longer and gives an empty
// string.
const std::string kLong(mail::deliver::kMaxSenderBytes - 6, 'a');

// Two literals depend on how they are spelled. The length 22 carries the string past its NUL,
// where it would otherwise end after "<a"; "\x01" is split from the "b" behind it, which would be
// read as one more hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvelopeSenderTest,
    testing::Values(
        SenderCase{"plain", "Return-Path: <alice@example.org>\nSubject: x\n\nbody\n", "alice@example.org"},
        SenderCase{"CRLF line ends", "Return-Path: <a@b.example>\r\nSubject: x\r\n\r\nbody\r\n",
                   "a@b.example"},
        SenderCase{"null sender", "Return-Path: <>\nSubject: bounce\n\n", ""},
        SenderCase{"name in any case, blank before colon", "return-PATH  :<x@y.example>\n\n", "x@y.example"},
        SenderCase{"not the first field", "Received: by x\nReturn-Path: <r@s.example>\n\n", "r@s.example"},
        SenderCase{"the first of two", "Return-Path: <one@x.example>\nReturn-Path: <two@x.example>\n\n",
                   "one@x.example"},
        SenderCase{"folded", "Return-Path:\n  <folded@x.example>\nX: y\n\n", "folded@x.example"},
        SenderCase{"comments", "Return-Path: (bounce (nested)) <c@x.example> (the end)\n\n", "c@x.example"},
        SenderCase{"no brackets", "Return-Path: bare@x.example\n\n", "bare@x.example"},
        SenderCase{"source route", "Return-Path: <@relay.example,@r2.example:user@x.example>\n\n",
                   "user@x.example"},
        SenderCase{"quoted local part", "Return-Path: <\"a.b\"@x.example>\n\n", "\"a.b\"@x.example"},
        SenderCase{"blank in the address", "Return-Path: <\"john doe\"@x.example>\n\n", ""},
        SenderCase{"unclosed bracket", "Return-Path: <open@x.example\n\n", ""},
        SenderCase{"control byte",
                   std::string("Return-Path: <a\x01"
                               "b@x.example>\n\n"),
                   ""},
        SenderCase{"NUL", std::string("Return-Path: <a\0b@x>\n\n", 22), ""},
        SenderCase{"shell text stays text", "Return-Path: <a;b|c&`d`$e'f@x.example>\n\n",
                   "a;b|c&`d`$e'f@x.example"},
        SenderCase{"only in the body", "Subject: x\n\nReturn-Path: <body@x.example>\n", ""},
        SenderCase{"no header at all", "\nReturn-Path: <body@x.example>\n", ""},
        SenderCase{"none", "Subject: x\n\nbody\n", ""}, SenderCase{"empty file", "", ""},
        SenderCase{"a name that only starts alike", "Return-Paths: <no@x.example>\n\n", ""},
        SenderCase{"as long as allowed", "Return-Path: <" + kLong + "@x.exa>\n\n", kLong + "@x.exa"},
        SenderCase{"too long", "Return-Path: <" + kLong + "@x.exam>\n\n", ""}));

TEST(EnvelopeSender, ReadsFromTheStartWhateverTheOffset)
{
    const int fd = MessageFd("Return-Path: <o@x.example>\n\nbody\n");
    ASSERT_EQ(lseek(fd, 10, SEEK_SET), 10);
    EXPECT_EQ(EnvelopeSender(fd), "o@x.example");
    close(fd);
}

}  // namespace
