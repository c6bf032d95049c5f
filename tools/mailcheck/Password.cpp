#include "Password.h"

#include <mail/Keyring.h>
#include <mail/MailKit.h>

#include <posix/Files.h>
#include <posix/Signals.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace mailcheck {

namespace {

// Room for the longest field mailcheck fills (the account record's 64
// bytes), its line end, and one byte more to notice a longer line.
constexpr size_t kMaxLineBytes = B_MAX_USER_NAME_LENGTH + 2;

// The terminal as it was before the prompt, for the signal handler.
struct termios gSaved {};

// Gives the terminal its echo back, then lets the signal end the process as
// it would have: it is delivered again once the handler returns.
void RestoreAndEnd(int signal)
{
    (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &gSaved);
    (void)posix::WriteSome(STDERR_FILENO, "\n");  // one write(), as a handler may
    std::signal(signal, SIG_DFL);
    (void)::raise(signal);
}

// Echo off on the terminal for the length of a scope, and on SIGINT or
// SIGTERM until the process ends.
class QuietTerminal {
public:
    QuietTerminal()
    {
        if (::tcgetattr(STDIN_FILENO, &gSaved) != 0)
            return;
        fHandlers.emplace(std::initializer_list<int>{SIGINT, SIGTERM}, RestoreAndEnd);
        struct termios quiet = gSaved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        fActive = true;
        (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);  // echo shown is no failure
    }
    ~QuietTerminal()
    {
        if (!fActive)
            return;
        (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &gSaved);  // the terminal as it can be
        fHandlers.reset();
        std::fputc('\n', stderr);
    }
    QuietTerminal(const QuietTerminal&) = delete;
    QuietTerminal& operator=(const QuietTerminal&) = delete;

private:
    bool fActive = false;
    std::optional<posix::SignalHandlers> fHandlers;
};

}  // namespace

PasswordRead ReadPassword(char* field, size_t width, const std::string& prompt)
{
    std::memset(field, 0, width);
    char line[kMaxLineBytes] = {};
    bool got = false;
    {
        const bool terminal = ::isatty(STDIN_FILENO) == 1;
        // Echo goes off before the prompt shows: what is typed once the
        // prompt is there never appears.
        std::optional<QuietTerminal> quiet;
        if (terminal) {
            quiet.emplace();
            std::fputs(prompt.c_str(), stderr);
            std::fflush(stderr);
        }
        got = std::fgets(line, static_cast<int>(std::min(sizeof line, width + 2)), stdin) != nullptr;
    }
    const size_t length = std::strcspn(line, "\r\n");
    PasswordRead result = PasswordRead::Got;
    if (!got)
        result = PasswordRead::Missing;
    else if (length >= width || (line[length] == '\0' && !std::feof(stdin)))
        result = PasswordRead::TooLong;
    else
        std::memcpy(field, line, length);
    ::explicit_bzero(line, sizeof line);
    return result;
}

int StorePassword(const std::string& name, const std::string& user, const std::string& server)
{
    char password[B_MAX_USER_NAME_LENGTH] = {};
    const PasswordRead got = ReadPassword(password, sizeof password, "Password for " + name + ": ");
    const mail::Secret secret{std::string_view(password)};
    ::explicit_bzero(password, sizeof password);
    if (got != PasswordRead::Got || secret.Empty()) {
        std::fprintf(stderr, "mailcheck: no password (at most 63 bytes) on standard input\n");
        return 2;
    }
    std::string detail;
    std::unique_ptr<mail::Keyring> keyring = mail::Keyring::Open({}, mail::kDefaultUnlockWait, &detail);
    mail::KeyringStatus stored = mail::KeyringStatus::NoService;
    if (keyring)
        stored = keyring->Store(mail::KeyringSchema::Password,
                                {{"service", "corvane"}, {"user", user}, {"server", server}},
                                "Corvane: " + user + " at " + server, secret, &detail);
    if (stored != mail::KeyringStatus::Ok) {
        std::fprintf(stderr, "mailcheck: the password of \"%s\" is not stored: %s%s%s\n", name.c_str(),
                     mail::KeyringStatusText(stored), detail.empty() ? "" : ": ", detail.c_str());
        return 1;
    }
    std::fprintf(stderr,
                 "mailcheck: the password of \"%s\" is in the keyring; empty its password in Corvane's "
                 "account editor to use it from there\n",
                 name.c_str());
    return 0;
}

}  // namespace mailcheck
