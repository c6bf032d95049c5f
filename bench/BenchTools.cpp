/*
 * Times POP3 fetchers on the same mailbox and checks what they delivered. MakeTools builds the
 * contestants. Those that are programs go from Fetch through TimedRun, RunProcess, SpawnProcess
 * and WaitForExit, then through Verify, which turns a wrong delivery into a failed run; the floor
 * runs in this process instead. Ours also needs a daemon, started and stopped around each fetch,
 * and the environment that ConfigureOurs sets. The runs share that environment and the scratch
 * directory, so they must go one after another.
 */
#include "BenchTools.h"

#include "Floor.h"
#include "Messages.h"

#include <mail/DaemonProtocol.h>
#include <mail/MailSettings.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kFetchTimeout{900};
constexpr std::chrono::seconds kDaemonStartTimeout{10};
constexpr std::chrono::milliseconds kPeakSampling{5};

// The process's peak resident memory; -1 before it has run its own program
// (a child between fork and exec still counts our memory as its own).
long PeakKib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    // The kernel cuts the name in /proc/PID/status to 15 characters, so ours is cut alike; equal
    // names mean that the child has not reached its exec yet.
    static const std::string ours = "Name:\t" + std::string(program_invocation_short_name).substr(0, 15);
    for (std::string line; std::getline(in, line);) {
        if (line == ours)
            return -1;
        // From a line like "VmHWM:    5120 kB", stol skips the blanks after the six characters of
        // the key and stops at the unit, giving 5120.
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

}  // namespace

pid_t SpawnProcess(const std::vector<std::string>& argv, int inputFd, const std::string& log,
                   const std::string& dir)
{
    // The pointers refer to the strings in `argv`, and the list is built before the fork: this
    // process may have other threads, so the child should make only plain system calls until its
    // exec.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Appending lets the daemon and mailcheck write to one log without overwriting each other.
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(inputFd, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        // The log is already open here, so a relative log path counts from the parent's directory,
        // while a relative program path counts from `dir`. Status 127 is the shell's sign for a
        // command that could not be run.
        if (!dir.empty() && ::chdir(dir.c_str()) != 0)
            ::_exit(127);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out);
    return pid;
}

long WaitForExit(pid_t pid, std::chrono::seconds timeout, int* status)
{
    std::mutex lock;
    std::condition_variable done;
    bool exited = false;
    // The peak is sampled from /proc while the process runs: its rusage
    // would count the memory of our own process at fork, which a child keeps
    // as its maximum across exec.
    long peak = 0;
    // Enforces the timeout and samples the peak while this thread blocks in waitpid. `exited` and
    // `peak` are shared under `lock`. The peak starts at 0, so a -1 from PeakKib never lowers it
    // and a negative result is left to mean a kill.
    std::thread watchdog([&] {
        auto deadline = Clock::now() + timeout;
        std::unique_lock guard(lock);
        while (!exited) {
            if (Clock::now() >= deadline) {
                ::kill(pid, SIGKILL);
                break;
            }
            // /proc is read unlocked, so that the waiting thread can record the exit meanwhile.
            guard.unlock();
            long now = PeakKib(pid);
            guard.lock();
            peak = std::max(peak, now);
            done.wait_for(guard, kPeakSampling, [&] { return exited; });
        }
    });
    *status = 0;
    while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
    bool timedOut;
    {
        std::lock_guard guard(lock);
        exited = true;
        // The wait status decides, not the clock: a process that exited by itself just before the
        // deadline keeps its result.
        timedOut = WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL;
    }
    done.notify_one();
    watchdog.join();
    return timedOut ? -1 : peak;
}

namespace {

// Moves what a run delivered aside instead of removing it, until the bench
// ends: where the file system keeps no journal, ext4 passes over every
// inode freed within vm.dirty_expire_centisecs for each new file, so files
// freed by one run would slow every file the next runs make.
void Discard(const std::string& dir)
{
    static int serial = 0;
    std::error_code ignored;
    // The first call turns "dest" into "dest.discarded-1". After a rename that worked, remove_all
    // finds nothing; it is there for a rename that failed, so that old files do not reach the next
    // run.
    fs::rename(dir, dir + ".discarded-" + std::to_string(++serial), ignored);
    fs::remove_all(dir, ignored);
}

void Reset(const std::string& dir)
{
    Discard(dir);
    fs::create_directories(dir);
}

Run TimedRun(const std::vector<std::string>& argv, const std::string& input, const std::string& log)
{
    Run run;
    auto start = Clock::now();
    int status = RunProcess(argv, input, log, kFetchTimeout, &run.peakKib);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.ok = status == 0;
    if (!run.ok)
        run.error = argv[0] + " exited with status " + std::to_string(status) + ", see " + log;
    return run;
}

// A run counts only when every message arrived whole and once.
void Verify(Run* run, const std::string& dir, const Load& load, bool prefixedHeaders)
{
    if (!run->ok)
        return;
    std::string wrong = VerifyDelivered(dir, load.count, load.bytes, prefixedHeaders);
    if (!wrong.empty()) {
        run->ok = false;
        run->error = "delivery wrong: " + wrong;
    }
}

// BENCH_WINDOW tries another RETR window (and so commit batch) size.
std::string WindowSetting()
{
    const char* window = std::getenv("BENCH_WINDOW");
    return window != nullptr && *window != '\0' ? "window = " + std::string(window) + "\n" : "";
}

// Ours as a scheduled check runs: the daemon started cold, then
// `mailcheck --account NAME FILE`, the mail moved from the inbox into the
// account's destination directory.
class Ours final : public Tool {
public:
    // `name` other than "corvane": another build's daemon and mailcheck.
    Ours(const Paths& p, const Server& s, std::string name = "corvane")
        : paths_(p), dest_(p.scratch + "/dest"), name_(std::move(name))
    {
        ConfigureOurs(p, s);
    }
    const char* Name() const override { return name_.c_str(); }

    Run Fetch(const Server& s, bool tls, const Load& load) override
    {
        std::string log = paths_.scratch + "/corvane.log";
        const std::string file = paths_.scratch + "/corvane.dat";
        // The stream is a temporary, so the file is complete and closed before the next statement.
        // Address and port must match a [host ...] section from ConfigureOurs, and "dest"
        // corresponds to dest_, where Verify looks.
        std::ofstream(file, std::ios::trunc)
            << s.user << "\n"
            << s.user << "\n"
            << s.password << "\n"
            << s.address << ":" << (tls ? s.tlsPort : s.plainPort) << "\ndest\n";
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        auto start = Clock::now();
        pid_t daemon = StartMailDaemon(paths_, log);
        if (daemon < 0)
            return Run{false, 0, 0, 0, "the mail daemon did not start"};
        Run run = TimedRun({paths_.mailcheck, "--account", s.user, "--quiet", file}, "", log);
        // Replaces TimedRun's figure, which covers mailcheck alone, by the time since before the
        // daemon's start; stopping the daemon is not counted. The peak likewise becomes the
        // daemon's.
        run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        run.peakKib = StopMailDaemon(daemon);
        Verify(&run, dest_, load, false);
        // Verify looks at dest_ only; a file still in the inbox means that the move to the
        // destination was not completed.
        if (run.ok && CountFiles(mail::InboxDir()) != 0) {
            run.ok = false;
            run.error = "mail left in the inbox";
        }
        Discard(dest_);
        Reset(mail::InboxDir());
        return run;
    }

private:
    Paths paths_;
    std::string dest_;
    std::string name_;
};

class Mpop final : public Tool {
public:
    Mpop(const Paths& p, const Server&) : paths_(p), out_(p.scratch + "/mpop-out")
    {
        std::ofstream(p.scratch + "/mpoprc") << "# empty: everything is on the command line\n";
        fs::permissions(p.scratch + "/mpoprc", fs::perms::owner_read | fs::perms::owner_write);
    }
    const char* Name() const override { return "mpop"; }

    Run Fetch(const Server& s, bool tls, const Load& load) override
    {
        // The three maildir directories are made for each run, because the Discard of the run
        // before moved the whole tree away.
        for (const char* sub : {"/tmp", "/new", "/cur"})
            fs::create_directories(out_ + sub);
        fs::remove(paths_.scratch + "/mpop-uidls");
        // The password comes from cat, which copies the standard input that TimedRun fills, so it
        // does not show in the argument list.
        std::vector<std::string> argv = {"mpop",
                                         "--file=" + paths_.scratch + "/mpoprc",
                                         "--quiet",
                                         "--host=" + s.address,
                                         "--port=" + std::to_string(tls ? s.tlsPort : s.plainPort),
                                         "--auth=user",
                                         "--user=" + s.user,
                                         "--passwordeval=cat",
                                         "--delivery=maildir," + out_,
                                         "--keep=off",
                                         "--only-new=off",
                                         "--received-header=off",
                                         "--uidls-file=" + paths_.scratch + "/mpop-uidls"};
        if (tls) {
            argv.insert(argv.end(), {"--tls=on", "--tls-starttls=off", "--tls-trust-file=" + s.caFile});
        } else {
            argv.push_back("--tls=off");
        }
        Run run = TimedRun(argv, s.password + "\n", paths_.scratch + "/mpop.log");
        Verify(&run, out_, load, false);
        Discard(out_);
        return run;
    }

private:
    Paths paths_;
    std::string out_;
};

class Fetchmail final : public Tool {
public:
    Fetchmail(const Paths& p, const Server&) : paths_(p), out_(p.scratch + "/fetchmail-out") {}
    const char* Name() const override { return "fetchmail"; }

    Run Fetch(const Server& s, bool tls, const Load& load) override
    {
        Reset(out_);
        std::string home = paths_.scratch + "/fetchmail-home";
        // Fetchmail keeps its state in FETCHMAILHOME, so an emptied one makes each run a first
        // run. The variable is set only around TimedRun, whose child inherits it.
        Reset(home);
        std::string rc = home + "/fetchmailrc";
        std::ofstream(rc) << "set no syslog\nset no bouncemail\n"
                          << "poll " << s.address << " port " << (tls ? s.tlsPort : s.plainPort)
                          << " protocol pop3 auth password timeout 120\n"
                          << "  user \"" << s.user << "\" password \"" << s.password << "\"\n"
                          << "  mda \"" << paths_.mda << " " << out_ << "\"\n"
                          << "  fetchall nokeep no rewrite\n"
                          << (tls ? "  ssl sslcertfile \"" + s.caFile +
                                        "\" sslcertck sslcommonname localhost\n"
                                  : std::string("  sslproto ''\n"));
        fs::permissions(rc, fs::perms::owner_read | fs::perms::owner_write);
        ::setenv("FETCHMAILHOME", home.c_str(), 1);
        Run run = TimedRun({"fetchmail", "-f", rc, "-N", "--nosyslog", "-s"}, "",
                           paths_.scratch + "/fetchmail.log");
        ::unsetenv("FETCHMAILHOME");
        Verify(&run, out_, load, true);
        Discard(out_);
        return run;
    }

private:
    Paths paths_;
    std::string out_;
};

class Floor final : public Tool {
public:
    const char* Name() const override { return "floor"; }
    Run Fetch(const Server& s, bool tls, const Load& load) override
    {
        FloorRun floor =
            RunFloor(s.address, tls ? s.tlsPort : s.plainPort, tls, s.caFile, s.user, s.password);
        Run run{floor.ok, floor.seconds, 0, 0, floor.error};
        // The floor writes no files for Verify to check, so the number of replies read is compared
        // instead.
        if (run.ok && floor.messages != static_cast<size_t>(load.count)) {
            run.ok = false;
            run.error = "the floor read " + std::to_string(floor.messages) + " messages";
        }
        return run;
    }
};

}  // namespace

int RunProcess(const std::vector<std::string>& argv, const std::string& input, const std::string& log,
               std::chrono::seconds timeout, long* peakKib)
{
    int pipeFds[2];
    // Close-on-exec matters for the write end: a child that kept its own copy would never see the
    // end of its input, and cat would wait forever. The dup2 onto descriptor 0 does not carry the
    // flag over, so the input itself survives the exec.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = SpawnProcess(argv, pipeFds[0], log);
    ::close(pipeFds[0]);
    // The input is a password line: it fits the pipe's buffer at once.
    (void)!::write(pipeFds[1], input.data(), input.size());  // a short write fails the run
    ::close(pipeFds[1]);
    if (pid < 0)
        return -1;
    int status = 0;
    long peak = WaitForExit(pid, timeout, &status);
    if (peakKib != nullptr)
        *peakKib = peak;
    // Tested before the status is decoded, since a process killed for its timeout would otherwise
    // read as 128 + 9 = 137.
    if (peak < 0)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ConfigureOurs(const Paths& p, const Server& s, bool keepOnServer)
{
    ::setenv("BEOS_ROOT", (p.scratch + "/root").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (p.scratch + "/run").c_str(), 1);
    fs::create_directories(p.scratch + "/run");
    fs::create_directories(mail::MailSettingsDir());
    // Written anew at each call. The window setting must come before the first [host ...] heading
    // to belong to the [daemon] section. The host sections are keyed by address and port, so the
    // TLS and the plain port get different rules.
    std::ofstream(mail::DaemonSettingsPath())
        << "[daemon]\nautostart = no\n"
        << (keepOnServer ? "keep_on_server = yes\n" : "") << WindowSetting() << "[host " << s.address << ":"
        << s.tlsPort << "]\ntls = implicit\nca_file = " << s.caFile << "\n"
        << "[host " << s.address << ":" << s.plainPort << "]\ntls = none\nallow_plaintext_password = yes\n";
}

pid_t DaemonPid()
{
    std::ifstream in(mail::DaemonLockPath());
    long pid = 0;
    return in >> pid ? static_cast<pid_t>(pid) : -1;
}

pid_t StartMailDaemon(const Paths& paths, const std::string& log)
{
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // BENCH_DAEMON_WRAP="strace -f -o /tmp/x" runs the daemon under a tool.
    std::vector<std::string> argv;
    // Words are split at blanks alone, without quoting: the example above gives four arguments,
    // and the daemon's path becomes the fifth.
    if (const char* wrap = std::getenv("BENCH_DAEMON_WRAP"); wrap != nullptr) {
        std::istringstream words(wrap);
        for (std::string word; words >> word;)
            argv.push_back(word);
    }
    argv.push_back(paths.daemon);
    pid_t pid = SpawnProcess(argv, null, log);
    ::close(null);
    auto deadline = Clock::now() + kDaemonStartTimeout;
    while (Clock::now() < deadline) {
        if (mail::ConnectToDaemon())
            return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    (void)WaitForExit(pid, std::chrono::seconds(10), &status);  // killed: it ends
    return -1;
}

long StopMailDaemon(pid_t started)
{
    // The daemon's own PID (from its lock file): under BENCH_DAEMON_WRAP
    // our child is the wrapper, which ends when the daemon does.
    pid_t actual = DaemonPid();
    // Read before the SIGTERM, since /proc loses the figure when the process ends. Without a PID
    // in the lock file, `started` is used.
    long peak = PeakKib(actual > 0 ? actual : started);
    ::kill(actual > 0 ? actual : started, SIGTERM);
    // Only our own child can be waited for, so this takes `started` even when the signal went to
    // another PID.
    int status = 0;
    (void)WaitForExit(started, std::chrono::seconds(10), &status);  // best effort at the end
    return peak;
}

pid_t SpawnIn(const std::vector<std::string>& argv, const std::string& dir, const std::string& log)
{
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = SpawnProcess(argv, null, log, dir);
    ::close(null);
    return pid;
}

int StopProcess(pid_t pid, std::chrono::seconds timeout)
{
    ::kill(pid, SIGTERM);
    int status = 0;
    if (WaitForExit(pid, timeout, &status) < 0 && !WIFEXITED(status) && !WIFSIGNALED(status))
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

double Seconds(const struct rusage& u)
{
    // User time 1.7 s and system time 0.6 s give 1 + 0 whole seconds and 1300000 microseconds, so
    // 2.3.
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

double ChildrenCpuSeconds()
{
    // A running total that grows only when a child has been waited for: take the difference of two
    // calls, the second after WaitForExit, to get one run's share.
    struct rusage u {};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return Seconds(u);
}

double OwnCpuSeconds()
{
    struct rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    return Seconds(u);
}

double Median(std::vector<double> v)
{
    // Sorts its own copy. {3, 1, 2} gives 2, and {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5; an empty
    // list gives 0.
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string ScratchDir()
{
    // mkdtemp writes the chosen name over the X's, so this must be a writable array; the returned
    // string copies it before the array goes away.
    char pattern[] = "/tmp/corvane-bench-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    return made != nullptr ? made : "";
}

int EnvInt(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    // The fallback covers only unset and empty: a value without leading digits, such as "abc",
    // gives 0.
    return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

size_t CountFiles(const std::string& dir)
{
    size_t n = 0;
    std::error_code ignored;
    // With the error code, a directory that does not exist gives an empty range, and so a count of
    // 0, instead of an exception.
    for (const auto& item : fs::recursive_directory_iterator(dir, ignored))
        n += item.is_regular_file() ? 1 : 0;
    return n;
}

std::vector<std::unique_ptr<Tool>> MakeTools(const Paths& paths, const Server& server)
{
    std::vector<std::unique_ptr<Tool>> tools;
    tools.push_back(std::make_unique<Ours>(paths, server));
    // BENCH_BEFORE names the directory of another build's mail_daemon and
    // mailcheck, measured beside ours in the same rounds as "before".
    if (const char* before = std::getenv("BENCH_BEFORE"); before != nullptr && *before != '\0') {
        // Only the two executables differ. Scratch directory, settings and inbox are the same for
        // both builds, which works because Ours::Fetch clears the destination and the inbox after
        // its run.
        Paths other = paths;
        other.daemon = std::string(before) + "/mail_daemon";
        other.mailcheck = std::string(before) + "/mailcheck";
        tools.push_back(std::make_unique<Ours>(other, server, "before"));
    }
    tools.push_back(std::make_unique<Mpop>(paths, server));
    tools.push_back(std::make_unique<Fetchmail>(paths, server));
    tools.push_back(std::make_unique<Floor>());
    return tools;
}

}  // namespace bench
