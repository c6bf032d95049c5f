#include "PasswordSource.h"

#include "Log.h"

#include <mail/Keyring.h>

#include <posix/Deadline.h>
#include <posix/Files.h>
#include <posix/Io.h>
#include <posix/Process.h>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <string.h>

extern char** environ;

namespace mail::daemon {

namespace {

using mail::pop3::FetchStatus;

// Against a command that floods its standard error.
constexpr size_t kMaxStderrBytes = 16 * 1024;

PasswordFound NotFound(std::string detail)
{
    return PasswordFound{FetchStatus::NoPassword, {}, std::move(detail)};
}

// Nowhere else to look: the empty password goes to the server as it always
// did, which says what it thinks of it.
PasswordFound AsItIs(const std::string& why)
{
    return PasswordFound{
        FetchStatus::Ok, {}, "no password_command, " + why + ": the empty password as it is"};
}

std::vector<std::string> EnvironmentWith(const mail::oauth::BrowserSession& session)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [name, value] : session.variables)
            replaced |= entry.substr(0, name.size() + 1) == name + "=";
        if (!replaced)
            env.emplace_back(entry);
    }
    for (const auto& [name, value] : session.variables)
        env.push_back(name + "=" + value);
    return env;
}

// Reads both pipes until they close or the deadline; false at the deadline.
bool Drain(int out, int err, std::chrono::milliseconds wait, mail::Secret* stdoutText,
           std::string* stderrText)
{
    const posix::Deadline deadline = posix::Deadline::In(wait);
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    char buffer[1024];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (deadline.Passed())
            return false;
        posix::Result<size_t> ready = posix::Poll(fds, deadline);
        if (!ready)
            return true;
        if (ready.Value() == 0)
            return false;
        for (size_t i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const size_t n = posix::ReadSome(fds[i].fd, buffer).ValueOr(0);
            if (n == 0) {
                fds[i].fd = -1;
                continue;
            }
            const std::string_view got(buffer, n);
            if (i == 0 && stdoutText->Size() < kMaxPasswordCommandBytes)
                stdoutText->Append(got);
            else if (i == 1 && stderrText->size() < kMaxStderrBytes)
                stderrText->append(got);
        }
    }
    ::explicit_bzero(buffer, sizeof buffer);
    return true;
}

void LogStderr(const std::string& text, const mail::Secret& password)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        for (size_t at; !password.Empty() && (at = line.find(password.View())) != std::string::npos;)
            line.replace(at, password.Size(), "***");
        if (!line.empty())
            log::Info("password command: %s", log::Sanitized(line).c_str());
        start = end + 1;
    }
}

}  // namespace

std::vector<std::string> SplitCommand(const std::string& command)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (char c : command) {
        if (quote != 0) {
            if (c == quote)
                quote = 0;
            else
                word += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
            inWord = true;
        } else if (c == ' ' || c == '\t') {
            if (inWord)
                words.push_back(std::move(word));
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quote != 0)
        return {};
    if (inWord)
        words.push_back(std::move(word));
    return words;
}

PasswordFound RunPasswordCommand(const std::string& command, const mail::oauth::BrowserSession& session,
                                 std::chrono::milliseconds wait)
{
    std::vector<std::string> argv = SplitCommand(command);
    if (argv.empty())
        return NotFound("the password command is empty or has an unbalanced quote");
    posix::Result<posix::Pipe> out = posix::MakePipe();
    posix::Result<posix::Pipe> err = out ? posix::MakePipe() : out.Failure();
    if (!err)
        return NotFound(std::string("the password command: ") + std::strerror(err.Failure().code));
    posix::Result<pid_t> pid =
        posix::SpawnProgram(argv, EnvironmentWith(session), out.Value().write.Get(), err.Value().write.Get());
    out.Value().write.Reset();
    err.Value().write.Reset();
    std::string errors;
    mail::Secret output;
    const bool finished =
        pid && Drain(out.Value().read.Get(), err.Value().read.Get(), wait, &output, &errors);
    out.Value().read.Reset();
    err.Value().read.Reset();
    if (!pid)
        return NotFound("the password command could not be started: " +
                        std::string(std::strerror(pid.Failure().code)));
    if (!finished)
        (void)posix::KillGroup(pid.Value());
    // A wait fails only for a child not ours to reap (ECHILD): with no status
    // to tell, the output decides.
    const posix::ChildEnd end = posix::Wait(pid.Value()).ValueOr(posix::ChildEnd{});
    const std::string_view text = output.View();
    const mail::Secret line(text.substr(0, text.find_first_of("\r\n")));
    LogStderr(errors, line);
    if (!finished)
        return NotFound("the password command did not finish within " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
                        " s");
    if (end.signaled || end.code != 0)
        return NotFound("the password command failed (" +
                        (!end.signaled ? "exit status " + std::to_string(end.code)
                                       : "signal " + std::to_string(end.code)) +
                        ")");
    if (line.Empty())
        return NotFound("the password command printed no password");
    return PasswordFound{FetchStatus::Ok, line, "from the password command"};
}

PasswordFound FindPassword(const std::string& hostField, const std::string& user,
                           const mail::settings::HostSettings& host,
                           const mail::settings::DaemonSettings& settings,
                           const mail::oauth::BrowserSession& session)
{
    if (host.passwordCommand)
        return RunPasswordCommand(*host.passwordCommand, session);
    std::string bus;
    for (const auto& [name, value] : session.variables)
        if (name == "DBUS_SESSION_BUS_ADDRESS")
            bus = value;
    posix::Result<std::unique_ptr<mail::Keyring>> keyring = mail::Keyring::Open(bus, settings.signInTimeout);
    if (!keyring)
        return AsItIs(keyring.Failure().Message());
    mail::KeyringLookup found = keyring.Value()->Lookup(
        mail::KeyringSchema::Password, {{"service", "corvane"}, {"user", user}, {"server", hostField}});
    switch (found.status) {
    case mail::KeyringStatus::Ok:
        return PasswordFound{FetchStatus::Ok, std::move(found.secret), "from the keyring"};
    case mail::KeyringStatus::Locked:
        return PasswordFound{
            FetchStatus::KeyringLocked, {}, "the password is in the keyring: keyring locked"};
    case mail::KeyringStatus::NotFound: return AsItIs("none in the keyring");
    default: return AsItIs("the keyring: " + (found.detail.empty() ? std::string("failed") : found.detail));
    }
}

}  // namespace mail::daemon
