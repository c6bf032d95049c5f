#include <mail/MailKit.h>

#include <mail/CheckCancel.h>
#include <mail/DaemonProtocol.h>
#include <mail/SettingsFile.h>
#include <mail/MailSettings.h>
#include <posix/Deadline.h>
#include <storage/PlatformPath.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <linux/close_range.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A daemon binds its socket within milliseconds; this allows a loaded machine.
constexpr std::chrono::seconds kStartTimeout{5};
constexpr std::chrono::milliseconds kStartPoll{20};
const char* const kDaemonName = "mail_daemon";

bool IsExecutable(const std::string& path)
{
    return !path.empty() && ::access(path.c_str(), X_OK) == 0;
}

std::string DirectoryOfSelf()
{
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return {};
    std::string path(self, static_cast<size_t>(n));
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

// Double fork, so the daemon is nobody's child and has its own session.
// Between fork and exec only async-signal-safe calls are made.
bool SpawnDetached(const std::string& executable)
{
    const std::string log = DaemonLogFile();
    std::vector<const char*> argv = {executable.c_str(), "--exit-when-idle"};
    if (!log.empty()) {
        argv.push_back("--log");
        argv.push_back(log.c_str());
    }
    argv.push_back(nullptr);
    pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild != 0)
            ::_exit(grandchild < 0 ? 1 : 0);
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::syscall(SYS_close_range, 3u, ~0u, 0u);
        ::execv(executable.c_str(), const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
