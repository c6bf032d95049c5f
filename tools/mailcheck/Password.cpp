#include "Password.h"

#include <mail/Keyring.h>
#include <mail/MailKit.h>

#include <posix/Terminal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string.h>
#include <unistd.h>

namespace mailcheck {

namespace {

// Room for the longest field mailcheck fills (the account record's 64
// bytes), its line end, and one byte more to notice a longer line.
constexpr size_t kMaxLineBytes = B_MAX_USER_NAME_LENGTH + 2;

// Echo off for the length of a scope, and a line end after the prompt's
// input once it is back.
class QuietTerminal {
public:
    QuietTerminal() : echoOff_(STDIN_FILENO) {}
    ~QuietTerminal()
    {
        if (echoOff_.Active())
            std::fputc('\n', stderr);
    }
    QuietTerminal(const QuietTerminal&) = delete;
    QuietTerminal& operator=(const QuietTerminal&) = delete;

private:
    posix::EchoOff echoOff_;
};

}  // namespace

PasswordRead ReadPassword(char* field, size_t width, const std::string& prompt)
{
    std::memset(field, 0, width);
    char line[kMaxLineBytes] = {};
    bool got = false;
    {
        const bool terminal = posix::IsTerminal(STDIN_FILENO);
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
    posix::Result<std::unique_ptr<mail::Keyring>> keyring = mail::Keyring::Open({}, mail::kDefaultUnlockWait);
    std::string detail = keyring ? std::string() : keyring.Failure().Message();
    mail::KeyringStatus stored = mail::KeyringStatus::NoService;
    if (keyring)
        stored = keyring.Value()->Store(mail::KeyringSchema::Password,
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
