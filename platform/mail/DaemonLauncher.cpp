#include <mail/MailKit.h>

#include <mail/CheckCancel.h>
#include <mail/DaemonProtocol.h>
#include <mail/SettingsFile.h>
#include <mail/MailSettings.h>
#include <posix/Deadline.h>
#include <posix/Files.h>
#include <posix/Process.h>
#include <storage/PlatformPath.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// A daemon binds its socket within milliseconds; this allows a loaded machine.
constexpr std::chrono::seconds kStartTimeout{5};
constexpr std::chrono::milliseconds kStartPoll{20};
const char* const kDaemonName = "mail_daemon";

using posix::IsExecutable;

std::string DirectoryOfSelf()
{
    const std::string path = posix::ReadLinkAt(AT_FDCWD, "/proc/self/exe").ValueOr("");
    if (path.empty())
        return {};
    return path.substr(0, path.rfind('/'));
}

std::string FindDaemonExecutable()
{
    // Beside the program, then in its own prefix (an install moved or made
    // with another --prefix), then where this build installs.
    std::vector<std::string> candidates = {DirectoryOfSelf() + "/" + kDaemonName,
                                           DirectoryOfSelf() + "/../libexec/corvane/" + kDaemonName,
                                           std::string(CORVANE_LIBEXEC_DIR) + "/" + kDaemonName,
                                           std::string(CORVANE_BIN_DIR) + "/" + kDaemonName};
    for (const std::string& candidate : candidates) {
        if (IsExecutable(candidate))
            return candidate;
    }
    const char* path = std::getenv("PATH");
    std::string list = path != nullptr ? path : "";
    for (size_t start = 0; start <= list.size();) {
        size_t end = list.find(':', start);
        if (end == std::string::npos)
            end = list.size();
        std::string dir = list.substr(start, end - start);
        if (!dir.empty() && IsExecutable(dir + "/" + kDaemonName))
            return dir + "/" + kDaemonName;
        start = end + 1;
    }
    return {};
}

// $XDG_STATE_HOME/corvane/mail_daemon.log (~/.local/state by default), its
// directory made; empty when there is no such place.
std::string DaemonLogFile()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string dir;
    if (state != nullptr && state[0] == '/') {
        dir = state;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/')
            return {};
        dir = std::string(home) + "/.local/state";
    }
    dir += "/corvane";
    return storage::MakeDirectories(dir, 0700) ? dir + "/mail_daemon.log" : std::string();
}

// Nobody's child, in a session of its own, on /dev/null.
bool SpawnDetached(const std::string& executable)
{
    const std::string log = DaemonLogFile();
    std::vector<std::string> argv = {executable, "--exit-when-idle"};
    if (!log.empty()) {
        argv.emplace_back("--log");
        argv.push_back(log);
    }
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry)
        env.emplace_back(*entry);
    posix::Result<> spawned = posix::SpawnDetached(executable, argv, env, posix::DetachedStdio::Null);
    // ECHILD: SIGCHLD is ignored and the kernel reaped the first child; the
    // start went as far as anyone can tell, and the socket will say.
    return spawned || spawned.Failure().code == ECHILD;
}

}  // namespace

status_t mail_daemon_ensure_running()
{
    if (mail::DaemonAnswers())
        return B_OK;
    // A refused directory would stop the daemon too: say why here, where a
    // user or a script can read it.
    if (posix::Result<> prepared = mail::PrepareSocketDir(); !prepared) {
        std::fprintf(stderr, "mail daemon: %s\n", prepared.Failure().Message().c_str());
        return B_MAIL_NO_DAEMON;
    }
    // A damaged settings file does not stop the start: the daemon reports it
    // on every check, which is where the user can see it.
    if (!mail::LoadClientSettings().autostart)
        return B_NOT_ALLOWED;
    std::string executable = FindDaemonExecutable();
    if (executable.empty())
        return B_ENTRY_NOT_FOUND;
    if (!SpawnDetached(executable))
        return B_MAIL_NO_DAEMON;
    const posix::Deadline deadline = posix::Deadline::In(kStartTimeout);
    while (!deadline.Passed() && !mail::ChecksCancelled()) {
        if (mail::DaemonAnswers())
            return B_OK;
        std::this_thread::sleep_for(kStartPoll);
    }
    return B_MAIL_NO_DAEMON;
}
