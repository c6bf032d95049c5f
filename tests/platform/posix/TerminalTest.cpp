#include <posix/Terminal.h>

#include <posix/UniqueFd.h>

#include <gtest/gtest.h>

#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

bool Echoes(int fd)
{
    struct termios now {};
    return ::tcgetattr(fd, &now) == 0 && (now.c_lflag & ECHO) != 0;
}

// A pseudo-terminal is one, with the width it was given and its echo off
// only for the scope; a pipe is none, and its echo is left alone.
TEST(Terminal, ATerminalIsToldFromAPipeAndGetsItsEchoBack)
{
    int master = -1;
    int slave = -1;
    struct winsize size {};
    size.ws_col = 97;
    size.ws_row = 30;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
    const posix::UniqueFd ownMaster(master);
    const posix::UniqueFd ownSlave(slave);
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const posix::UniqueFd read(pipe[0]);
    const posix::UniqueFd write(pipe[1]);

    EXPECT_TRUE(posix::IsTerminal(slave));
    EXPECT_FALSE(posix::IsTerminal(read.Get()));
    EXPECT_EQ(posix::TerminalColumns(slave).ValueOr(0), 97);
    EXPECT_EQ(posix::TerminalColumns(read.Get()).Failure().code, ENOTTY);

    ASSERT_TRUE(Echoes(slave));
    {
        const posix::EchoOff quiet(slave);
        EXPECT_TRUE(quiet.Active());
        EXPECT_FALSE(Echoes(slave));
    }
    EXPECT_TRUE(Echoes(slave));
    const posix::EchoOff none(read.Get());
    EXPECT_FALSE(none.Active());
}

}  // namespace
