#include <posix/Process.h>

#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace posix {

namespace {

ChildEnd EndOf(int status)
{
    if (WIFSIGNALED(status))
        return ChildEnd{true, WTERMSIG(status)};
    return ChildEnd{false, WEXITSTATUS(status)};
}

// waitpid() with EINTR retried: the PID reaped, 0 for a child still running.
Result<pid_t> Reap(pid_t pid, int options, int* status)
{
    for (;;) {
        const pid_t got = ::waitpid(pid, status, options);
        if (got >= 0)
            return got;
        if (errno != EINTR)
            return Error(errno);
    }
}

// The child's attributes: own group, default signals, none blocked.
void SetUp(posix_spawnattr_t* attributes)
{
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(attributes, &none);
    posix_spawnattr_setsigdefault(attributes, &all);
    posix_spawnattr_setpgroup(attributes, 0);
    posix_spawnattr_setflags(attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// The pointers an exec takes: into `texts`, which outlive them.
std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The first child of SpawnDetached(): only async-signal-safe calls.
[[noreturn]] void Detach(const char* program, char* const* argv, char* const* envp, DetachedStdio stdio)
{
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0)
        ::_exit(grandchild < 0 ? 1 : 0);
    if (stdio == DetachedStdio::Null) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
    }
    ::execve(program, argv, envp);
    ::_exit(127);
}

}  // namespace

Result<Pipe> MakePipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return Error(errno);
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<pid_t> SpawnShell(const std::string& line, int input, int error)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, input, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, error, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    SetUp(&attributes);
    std::string sh = "/bin/sh";
    std::string dashC = "-c";
    std::string command = line;
    char* argv[] = {sh.data(), dashC.data(), command.data(), nullptr};
    pid_t pid = -1;
    const int code = ::posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (code != 0)
        return Error(code);
    return pid;
}

Result<pid_t> SpawnProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           int output, int error)
{
    if (argv.empty())
        return Error(EINVAL);
    std::vector<std::string> args = argv, vars = env;
    std::vector<char*> argp = Pointers(args), envp = Pointers(vars);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    posix_spawn_file_actions_adddup2(&actions, error, 2);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int code = ::posix_spawnp(&pid, argp[0], &actions, &attributes, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (code != 0)
        return Error(code);
    return pid;
}

Result<> SpawnDetached(const std::string& program, const std::vector<std::string>& argv,
                       const std::vector<std::string>& env, DetachedStdio stdio)
{
    // Everything the child needs is made before the fork: it may not allocate.
    std::vector<std::string> args = argv, vars = env;
    std::vector<char*> argp = Pointers(args), envp = Pointers(vars);
    const pid_t child = ::fork();
    if (child < 0)
        return Error(errno);
    if (child == 0)
        Detach(program.c_str(), argp.data(), envp.data(), stdio);
    int status = 0;
    TRY(Reap(child, 0, &status));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return Error(EAGAIN);
    return {};
}

Result<ChildEnd> Wait(pid_t pid)
{
    int status = 0;
    TRY(Reap(pid, 0, &status));
    return EndOf(status);
}

Result<std::optional<ChildEnd>> TryWait(pid_t pid)
{
    int status = 0;
    if (TRY(Reap(pid, WNOHANG, &status)) == 0)
        return std::optional<ChildEnd>();
    return std::optional<ChildEnd>(EndOf(status));
}

Result<UniqueFd> ExitWatch(pid_t pid)
{
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!fd.Valid())
        return Error(errno);
    return fd;
}

Result<> KillGroup(pid_t pid)
{
    if (pid <= 0)
        return Error(EINVAL);  // kill(0) and kill(-1) would reach our own group, or everyone's
    const bool group = ::kill(-pid, SIGKILL) == 0;
    const bool self = ::kill(pid, SIGKILL) == 0;
    if (!group && !self)
        return Error(errno);
    return {};
}

}  // namespace posix
