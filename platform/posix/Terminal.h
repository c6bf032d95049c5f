#pragma once
// The terminal that a command-line tool talks to: whether there is one, how
// wide it is, and its echo turned off while a password is typed.
//
// One EchoOff at a time in a process (the signal handler that gives the
// echo back knows only one terminal).

#include <posix/Result.h>
#include <posix/Signals.h>

#include <optional>

namespace posix {

// Whether `fd` is a terminal (isatty()).
[[nodiscard]] bool IsTerminal(int fd);

// The columns of the terminal at `fd` (TIOCGWINSZ); ENOTTY for no terminal,
// EINVAL for one that does not say.
Result<int> TerminalColumns(int fd);

// Echo off on the terminal at `fd` from construction on. It comes back when
// the scope ends, and on SIGINT or SIGTERM before that, which then end the
// process as they would have (after a line end on standard error, so that
// the shell's prompt starts on a line of its own). Nothing happens where
// `fd` is no terminal.
class EchoOff {
public:
    explicit EchoOff(int fd);
    ~EchoOff();
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

    bool Active() const { return active_; }

private:
    bool active_ = false;
    std::optional<SignalHandlers> handlers_;
};

}  // namespace posix
