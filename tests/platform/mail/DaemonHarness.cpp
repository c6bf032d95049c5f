/*
 * Runs the mail daemon and the mailcheck program as child processes and reads back what they leave
 * in files or memory. PlatformEnv points the environment variables at its own directories;
 * children inherit them at fork, so it has to be set up before a child starts. Both process
 * classes fork, exec and then poll waitpid without blocking until a deadline, and their
 * destructors end a child that still runs. The remaining functions save an account, collect
 * delivered mail below a root and copy a process's writable memory.
 */
#include "DaemonHarness.h"

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include <mail/DaemonProtocol.h>
#include <mail/MailSettings.h>
#include <storage/PlatformPath.h>

namespace mailtest {

namespace {

constexpr std::chrono::seconds kStartDeadline{10};
constexpr std::chrono::seconds kStopDeadline{10};

// `had` tells a variable that was unset from one that was set but empty, which `value` alone
// cannot.
void Restore(const char* name, bool had, const std::string& value)
{
    if (had)
        ::setenv(name, value.c_str(), 1);
    else
        ::unsetenv(name);
}

}  // namespace

// Saves the old values as string copies before changing anything, since setenv may invalidate the
// pointers getenv returned.
PlatformEnv::PlatformEnv()
{
    const char* r = std::getenv("BEOS_ROOT");
    const char* x = std::getenv("XDG_RUNTIME_DIR");
    hadRoot_ = r != nullptr;
    hadRuntime_ = x != nullptr;
    oldRoot_ = r ? r : "";
    oldRuntime_ = x ? x : "";
    ::setenv("BEOS_ROOT", root_.Path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_.Path().c_str(), 1);
    // A developer's desktop session stays out of the tests: its keyring
    // would get the tests' passwords and tokens (a test brings its own bus).
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    hadBus_ = bus != nullptr;
    oldBus_ = bus ? bus : "";
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

PlatformEnv::~PlatformEnv()
{
    Restore("BEOS_ROOT", hadRoot_, oldRoot_);
    Restore("XDG_RUNTIME_DIR", hadRuntime_, oldRuntime_);
    Restore("DBUS_SESSION_BUS_ADDRESS", hadBus_, oldBus_);
}

void PlatformEnv::WriteDaemonSettings(const std::string& text) const
{
    std::string dir = mail::MailSettingsDir();
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of the statement, so the text is written out before
    // this returns. Earlier settings are replaced.
    std::ofstream(mail::DaemonSettingsPath(), std::ios::binary) << text;
}

DaemonProcess::~DaemonProcess()
{
    if (pid_ <= 0)
        return;
    Kill(SIGTERM);
    // An ended child gives 0 or more, so -1 here means it outlasted the deadline after SIGTERM.
    if (Wait(kStopDeadline) == -1) {
        Kill(SIGKILL);
        (void)Wait(kStopDeadline);  // killed: it ends
    }
}

// True says only that the fork worked. If the exec fails, the child ends with status 127, which
// shows up when it is waited for.
bool DaemonProcess::Launch(const std::string& logFile, const std::vector<std::string>& env)
{
    std::string executable = DaemonExecutable();
    // Appending keeps the log of an earlier run on the same file. The descriptor itself closes at
    // exec; its copy on stderr stays open.
    int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0)
        return false;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(log, 2);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        // putenv keeps the pointer instead of copying, which is fine here: the child has its own
        // copy of `env` and lives in it only until exec.
        for (const std::string& entry : env)
            ::putenv(const_cast<char*>(entry.c_str()));
        ::execl(executable.c_str(), executable.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(log);
    return pid_ > 0;
}

// Waits until the daemon is ready: with extra environment entries by the word "serving" in its
// log, otherwise by asking its socket. At the deadline it returns false but leaves the child
// running for the destructor to end.
bool DaemonProcess::Start(const std::string& logFile, const std::vector<std::string>& env)
{
    if (!Launch(logFile, env))
        return false;
    // A daemon of another root answers on another socket: wait for its log.
    if (!env.empty()) {
        auto until = std::chrono::steady_clock::now() + kStartDeadline;
        while (ReadFile(logFile).find("serving") == std::string::npos) {
            if (std::chrono::steady_clock::now() >= until || ::waitpid(pid_, nullptr, WNOHANG) == pid_)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        if (DaemonAnswers())
            return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is reaped and its number may be reused, so it is forgotten before anything
            // could signal it.
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void DaemonProcess::Kill(int signal)
{
    // The guard matters: kill with -1 would signal every process it may reach, and with 0 the
    // caller's own group.
    if (pid_ > 0)
        ::kill(pid_, signal);
}

// Returns the exit status, or 128 plus the signal number: exit 3 gives 3, SIGKILL (9) gives 137.
// -1 means still running at the deadline or no child; since a reaped child is forgotten, a second
// call also gives -1.
int DaemonProcess::Wait(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0)
        return -1;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The password goes in through standard input as a line, not as an argument.
MailcheckRun::MailcheckRun(const std::string& user, const std::string& host, const std::string& password,
                           const std::vector<std::string>& env)
    : MailcheckRun(std::vector<std::string>{user, host}, password + "\n", env)
{
}

MailcheckRun::MailcheckRun(const std::vector<std::string>& args, const std::string& input,
                           const std::vector<std::string>& env)
{
    int in[2];
    // Close-on-exec keeps the pipe's write end out of the new program. Otherwise it would hold its
    // own input open and never read end of file.
    if (::pipe2(in, O_CLOEXEC) != 0)
        return;
    // Built before the fork. The entries point into `args`, which stays alive through the
    // constructor.
    std::vector<char*> argv = {const_cast<char*>(CORVANE_TEST_MAILCHECK)};
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::string out = dir_.Path() + "/out";
    pid_ = ::fork();
    if (pid_ == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open((out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in[0], 0);
        ::dup2(fd, 1);
        ::dup2(err, 2);
        for (const std::string& entry : env)
            ::putenv(const_cast<char*>(entry.c_str()));
        ::execv(CORVANE_TEST_MAILCHECK, argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    // A line or two: it fits the pipe's buffer at once.
    (void)!::write(in[1], input.data(), input.size());  // a short write shows in the test
    ::close(in[1]);
}

MailcheckRun::~MailcheckRun()
{
    if (pid_ > 0 && status_ == -1) {
        Kill(SIGKILL);
        (void)Wait(kStopDeadline);  // killed: it ends
    }
}

// Unlike the daemon's Wait, this keeps the status, so later calls return the same value at once.
// status_ stays -1 while the child has not been reaped, or if none was started.
int MailcheckRun::Wait(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0 && status_ == -1) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

// Reads the file as it stands now; it is complete only once the program has ended.
std::string MailcheckRun::Output() const
{
    return ReadFile(dir_.Path() + "/out");
}

std::string MailcheckRun::Errors() const
{
    return ReadFile(dir_.Path() + "/out.err");
}

void MailcheckRun::Kill(int signal) const
{
    // After reaping, pid_ keeps its old number, so status_ has to rule out signalling a stranger.
    if (pid_ > 0 && status_ == -1)
        ::kill(pid_, signal);
}

std::string DaemonExecutable()
{
    return CORVANE_TEST_MAIL_DAEMON;
}

bool DaemonAnswers()
{
    return mail::DaemonAnswers();
}

bool SaveAccount(const std::string& user, const std::string& password, const std::string& host)
{
    // Zeroed first, and each copy stops one byte short of its field, so the strings stay
    // terminated; longer input is cut.
    mail_pop_account account = {};
    std::strncpy(account.pop_name, user.c_str(), sizeof account.pop_name - 1);
    std::strncpy(account.pop_password, password.c_str(), sizeof account.pop_password - 1);
    std::strncpy(account.pop_host, host.c_str(), sizeof account.pop_host - 1);
    return set_pop_account(&account, 0, true) == B_OK;
}

std::string ReadFile(const std::string& path)
{
    return testsupport::ReadFile(path);
}

// Counts entries of every kind, without descending. A directory that cannot be opened gives the
// end iterator, hence 0.
size_t CountEntries(const std::string& dir)
{
    size_t n = 0;
    std::error_code ignored;
    for (auto it = std::filesystem::directory_iterator(dir, ignored);
         it != std::filesystem::directory_iterator(); it.increment(ignored))
        ++n;
    return n;
}

std::multiset<std::string> InboxContents(const std::string& inbox)
{
    // A multiset, so that a message delivered twice shows up as two equal entries.
    std::multiset<std::string> contents;
    std::error_code ignored;
    for (const auto& item : std::filesystem::directory_iterator(inbox, ignored))
        contents.insert(ReadFile(item.path().string()));
    return contents;
}

// Joins the inbox with each directory under held, so a message counts as delivered in either
// place.
std::multiset<std::string> DeliveredContents(const std::string& root)
{
    std::multiset<std::string> contents = InboxContents(root + "/home/mail/in");
    std::error_code ignored;
    for (const auto& held : std::filesystem::directory_iterator(root + "/home/mail/held", ignored)) {
        for (const std::string& m : InboxContents(held.path().string()))
            contents.insert(m);
    }
    return contents;
}

size_t DeliveredCount(const std::string& root)
{
    size_t n = CountEntries(root + "/home/mail/in");
    std::error_code ignored;
    for (const auto& held : std::filesystem::directory_iterator(root + "/home/mail/held", ignored))
        n += CountEntries(held.path().string());
    return n;
}

// Mappings of terabytes are a sanitizer's shadow, not the daemon's data.
std::string WritableMemory(pid_t pid)
{
    // 4 GiB; larger mappings are skipped whole.
    constexpr unsigned long long kMaxRegion = 4ull << 30;
    constexpr size_t kChunk = 1 << 20;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    std::string all, line;
    std::vector<char> chunk(kChunk);
    while (mem >= 0 && std::getline(maps, line)) {
        unsigned long long from = 0, to = 0;
        char perms[8] = {};
        // The second permission letter is the write flag, as in "rw-p"; read-only mappings are
        // left out.
        if (std::sscanf(line.c_str(), "%llx-%llx %7s", &from, &to, perms) != 3 || perms[1] != 'w' ||
            to - from > kMaxRegion)
            continue;
        // Reads 1 MiB at a time: a mapping of 2.5 MiB takes reads of 1, 1 and 0.5 MiB. A failed
        // read ends this mapping but keeps what was read before it.
        for (unsigned long long at = from; at < to; at += kChunk) {
            ssize_t n = ::pread(mem, chunk.data(), std::min<unsigned long long>(kChunk, to - at),
                                static_cast<off_t>(at));
            if (n <= 0)
                break;
            all.append(chunk.data(), static_cast<size_t>(n));
        }
        all += '\0';  // no match across two mappings
    }
    if (mem >= 0)
        ::close(mem);
    return all;
}

}  // namespace mailtest
