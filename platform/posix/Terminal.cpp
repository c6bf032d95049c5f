#include <posix/Terminal.h>

#include <posix/Files.h>

#include <cerrno>
#include <csignal>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace posix {

namespace {

// The terminal as it was before the echo went off, for the signal handler.
int gFd = -1;
struct termios gSaved {};

// Gives the terminal its echo back, then lets the signal end the process as
// it would have: it is delivered again once the handler returns.
void RestoreAndEnd(int signal)
{
    (void)::tcsetattr(gFd, TCSAFLUSH, &gSaved);
    (void)WriteSome(STDERR_FILENO, "\n");  // one write(), as a handler may
    std::signal(signal, SIG_DFL);
    (void)::raise(signal);
}

}  // namespace

bool IsTerminal(int fd)
{
    return ::isatty(fd) == 1;
}

Result<int> TerminalColumns(int fd)
{
    struct winsize size {};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0)
        return Error(errno);
    if (size.ws_col == 0)
        return Error(EINVAL);
    return static_cast<int>(size.ws_col);
}

EchoOff::EchoOff(int fd)
{
    if (::tcgetattr(fd, &gSaved) != 0)
        return;
    gFd = fd;
    handlers_.emplace(std::initializer_list<int>{SIGINT, SIGTERM}, RestoreAndEnd);
    struct termios quiet = gSaved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = true;
    (void)::tcsetattr(fd, TCSAFLUSH, &quiet);  // echo shown is no failure
}

EchoOff::~EchoOff()
{
    if (!active_)
        return;
    (void)::tcsetattr(gFd, TCSAFLUSH, &gSaved);  // the terminal as it can be
    handlers_.reset();
}

}  // namespace posix
