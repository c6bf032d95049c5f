// All-accounts benchmark: `mailcheck --all` on an account file of many
// accounts against the slowest of the same accounts checked alone
// (`mailcheck --account`), beside mpop's `--all-accounts` against mpop's own
// slowest single account, and beside one mpop process per account all
// started at once (what this machine and server allow a client that
// overlaps perfectly). One private Dovecot, implicit TLS; rounds alternate
// the tools; each figure is a median.
//
// BENCH_ACCOUNTS (20), BENCH_MESSAGES per account (50), BENCH_BYTES per
// message (8192), BENCH_ROUNDS (3), BENCH_MAX_CHECKS (the daemon's
// max_checks; empty: its default) and BENCH_JOBS (mailcheck --jobs; empty:
// its default) change the load. BENCH_SERVERS (1) spreads the accounts over
// that many private Dovecot instances; BENCH_ALONE=0 skips the accounts
// checked alone. Every run's CPU is measured (ours: the daemon's, from
// /proc, and mailcheck's), and the daemon's peak memory at the end. The
// mpop processes run a second time with at most --jobs of them at once
// (mailcheck's parallelism: BENCH_JOBS, or 8). BENCH_DOVECOT_EXTRA
// replaces the lines added to Dovecot's configuration (below); BENCH_KEEP
// keeps the logs.

#include "BenchTools.h"

#include <DovecotFixture.h>
#include <mail/DaemonProtocol.h>
#include <mail/MailSettings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Holds for each tool process by itself, not for a round.
constexpr std::chrono::seconds kRunTimeout{900};
constexpr std::chrono::seconds kDaemonStartTimeout{10};

struct Load {
    int accounts;
    int messages;
    size_t bytes;
};

// Unset and empty both give the fallback. Text that does not start with a number gives 0, which
// the BENCH_MAX_CHECKS and BENCH_JOBS callers treat as not set.
int EnvInt(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// Fills up with whole lines, then with x, and ends in a newline. For acct1, index 0 and 8192
// bytes: 66 bytes of header and 109 lines of 74 make 8132, then 59 x and the newline make 8192. A
// size smaller than the header gives the header and a newline.
std::string Message(const std::string& user, int index, size_t bytes)
{
    std::string m = "From: bench@example.org\nTo: " + user + "@example.org\nSubject: message " +
                    std::to_string(index) + "\n\n";
    static const std::string kLine =
        "The quick brown fox jumps over the lazy dog; 0123456789 abcdefghijklmnopq\n";
    while (m.size() + kLine.size() <= bytes)
        m += kLine;
    // The test keeps the unsigned subtraction from wrapping when there is no room left to pad.
    m.append(bytes > m.size() + 1 ? bytes - m.size() - 1 : 0, 'x');
    return m + "\n";
}

// BENCH_MAILCHECK and BENCH_DAEMON measure other builds of ours (an older one, say).
std::string Built(const char* env, const char* built)
{
    const char* v = std::getenv(env);
    return v != nullptr && *v != '\0' ? v : built;
}

// Sorts its own copy. An even count takes the mean of the middle two: 9, 1, 4, 2 gives (2 + 4) / 2
// = 3. No values give 0, which the ratios in main check for before dividing.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// CPU seconds of the mail daemon (a running child: read from /proc) and of
// every child reaped so far (mailcheck, mpop).
double CpuNow(pid_t daemon)
{
    double seconds = bench::ChildrenCpuSeconds();
    std::ifstream in("/proc/" + std::to_string(daemon) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = stat.rfind(')');
    if (daemon > 0 && at != std::string::npos) {
        std::istringstream fields(stat.substr(at + 2));
        std::string skip;
        for (int i = 3; i < 14; ++i)
            fields >> skip;
        long utime = 0, stime = 0;
        fields >> utime >> stime;
        seconds += double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
    }
    return seconds;
}

// The daemon's peak resident memory so far, KiB.
long PeakKib(pid_t daemon)
{
    std::ifstream in("/proc/" + std::to_string(daemon) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

// Runs to its end; seconds, or a negative number when it failed.
double Timed(const std::vector<std::string>& argv, const std::string& log)
{
    // Wall-clock time from before the start of the process to its end, so the tool's own startup
    // is part of the figure.
    auto start = Clock::now();
    int status = bench::RunProcess(argv, "", log, kRunTimeout);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (status != 0) {
        std::fprintf(stderr, "bench: %s exited with %d, see %s\n", argv[0].c_str(), status, log.c_str());
        return -1;
    }
    return seconds;
}

class Bench {
public:
    // Account i is on servers[i % servers.size()].
    Bench(std::vector<fixture::Dovecot*> servers, const Load& load, std::string scratch)
        : servers_(std::move(servers)), load_(load), scratch_(std::move(scratch))
    {
        for (int i = 0; i < load.accounts; ++i) {
            users_.push_back("acct" + std::to_string(i + 1));
            Server(i).AddUser(users_.back(), "pw-" + users_.back());
        }
    }

    bool Setup()
    {
        ::setenv("BEOS_ROOT", (scratch_ + "/root").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (scratch_ + "/run").c_str(), 1);
        fs::create_directories(scratch_ + "/run");
        fs::create_directories(mail::MailSettingsDir());
        const int maxChecks = EnvInt("BENCH_MAX_CHECKS", 0);
        std::ofstream settings(mail::DaemonSettingsPath());
        settings << "[daemon]\nautostart = no\n"
                 << (maxChecks > 0 ? "max_checks = " + std::to_string(maxChecks) + "\n" : "");
        for (fixture::Dovecot* server : servers_)
            settings << "[host 127.0.0.1:" << server->Pop3sPort()
                     << "]\ntls = implicit\nca_file = " << server->CaFile() << "\n";
        settings.close();
        WriteAccountFile();
        WriteMpoprc();
        return true;
    }
    ~Bench() { StopDaemon(); }

    // A daemon of the build of `daemon` and `mailcheck` started anew (cold),
    // in place of the one running.
    bool Use(const std::string& daemon, const std::string& mailcheck)
    {
        StopDaemon();
        daemonPath_ = daemon;
        mailcheckPath_ = mailcheck;
        return StartDaemon();
    }
    void StopDaemon()
    {
        // SIGTERM ends the daemon at once.
        if (daemon_ > 0 && ::kill(daemon_, SIGTERM) == 0)
            ::waitpid(daemon_, nullptr, 0);
        daemon_ = -1;
    }

    // Every account's mailbox filled anew.
    void Fill(int only = -1)
    {
        for (int i = 0; i < load_.accounts; ++i) {
            if (only >= 0 && i != only)
                continue;
            for (int m = 0; m < load_.messages; ++m)
                Server(i).PutMessage(users_[i], Message(users_[i], m, load_.bytes));
        }
    }
    // True when the tool delivered everything of the accounts it checked
    // and the server kept nothing; clears the output.
    bool Delivered(const std::string& outRoot, int accounts)
    {
        size_t files = bench::CountFiles(outRoot);
        size_t left = 0;
        for (size_t i = 0; i < users_.size(); ++i)
            left += Server(static_cast<int>(i)).MessageCount(users_[i]);
        // Set aside, not removed, until the end: on ext4 without a journal
        // every inode freed in the last minutes slows each new file down.
        static int serial = 0;
        std::error_code ignored;  // not made yet before the first run
        fs::rename(outRoot, scratch_ + "/discarded-" + std::to_string(++serial), ignored);
        fs::create_directories(outRoot);
        for (const std::string& user : users_)
            MakeMaildir(outRoot + "/" + user);
        bool ok = files == static_cast<size_t>(accounts) * static_cast<size_t>(load_.messages) && left == 0;
        if (!ok)
            std::fprintf(stderr, "bench: %zu files delivered, %zu left on the server\n", files, left);
        return ok;
    }

    std::vector<std::string> OursAll() const
    {
        std::vector<std::string> argv = {mailcheckPath_, "--all", "--quiet"};
        if (int jobs = EnvInt("BENCH_JOBS", 0); jobs > 0)
            argv.push_back("--jobs=" + std::to_string(jobs));
        argv.push_back(AccountFile());
        return argv;
    }
    std::vector<std::string> OursOne(int i) const
    {
        return {mailcheckPath_, "--account", users_[i], "--quiet", AccountFile()};
    }
    std::vector<std::string> MpopAll() const
    {
        return {"mpop", "--file=" + Mpoprc(), "--quiet", "--all-accounts"};
    }
    std::vector<std::string> MpopOne(int i) const
    {
        return {"mpop", "--file=" + Mpoprc(), "--quiet", users_[i]};
    }

    pid_t DaemonPid() const { return daemon_; }
    std::string OursOut() const { return scratch_ + "/ours"; }
    std::string MpopOut() const { return scratch_ + "/mpop"; }
    const std::string& Scratch() const { return scratch_; }

private:
    fixture::Dovecot& Server(int account) const
    {
        return *servers_[static_cast<size_t>(account) % servers_.size()];
    }
    std::string AccountFile() const { return scratch_ + "/corvane.dat"; }
    std::string Mpoprc() const { return scratch_ + "/mpoprc"; }

    static void MakeMaildir(const std::string& dir)
    {
        for (const char* sub : {"/tmp", "/new", "/cur"})
            fs::create_directories(dir + sub);
    }

    // Destinations relative to the file: ours/<account>.
    void WriteAccountFile() const
    {
        std::string text;
        for (size_t i = 0; i < users_.size(); ++i)
            text += users_[i] + "\n" + users_[i] + "\npw-" + users_[i] +
                    "\n127.0.0.1:" + std::to_string(Server(static_cast<int>(i)).Pop3sPort()) + "\nours/" +
                    users_[i] + "\n";
        std::ofstream(AccountFile(), std::ios::trunc) << text;
        fs::permissions(AccountFile(), fs::perms::owner_read | fs::perms::owner_write);
    }
    void WriteMpoprc() const
    {
        std::ofstream rc(Mpoprc(), std::ios::trunc);
        rc << "defaults\ntls on\ntls_starttls off\nauth user\nkeep off\nonly_new off\nreceived_header off\n"
           << "host 127.0.0.1\n";
        for (size_t i = 0; i < users_.size(); ++i) {
            const std::string& user = users_[i];
            const fixture::Dovecot& server = Server(static_cast<int>(i));
            rc << "\naccount " << user << "\nport " << server.Pop3sPort() << "\ntls_trust_file "
               << server.CaFile() << "\nuser " << user << "\npassword pw-" << user << "\ndelivery maildir "
               << MpopOut() << "/" << user << "\nuidls_file " << scratch_ << "/uidls-" << user << "\n";
        }
        rc.close();
        fs::permissions(Mpoprc(), fs::perms::owner_read | fs::perms::owner_write);
    }
    bool StartDaemon()
    {
        const std::string log = scratch_ + "/daemon.log";
        daemon_ = ::fork();
        if (daemon_ == 0) {
            int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execl(daemonPath_.c_str(), daemonPath_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        auto deadline = Clock::now() + kDaemonStartTimeout;
        while (Clock::now() < deadline) {
            if (mail::ConnectToDaemon())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    std::vector<fixture::Dovecot*> servers_;
    Load load_;
    std::string scratch_;
    std::vector<std::string> users_;
    pid_t daemon_ = -1;
    std::string daemonPath_, mailcheckPath_;
};

struct Figures {
    std::vector<double> all, slowest, cpu;
};

// One round of one tool: every account alone (the slowest counts), then all at once.
bool Round(Bench& b, const Load& load, const std::string& out, const std::string& log,
           const std::function<std::vector<std::string>(int)>& one, const std::vector<std::string>& all,
           Figures* figures)
{
    double slowest = 0;
    for (int i = 0; EnvInt("BENCH_ALONE", 1) != 0 && i < load.accounts; ++i) {
        b.Fill(i);
        double s = Timed(one(i), log);
        if (s < 0 || !b.Delivered(out, 1))
            return false;
        slowest = std::max(slowest, s);
    }
    b.Fill();
    const double cpu = CpuNow(b.DaemonPid());
    double s = Timed(all, log);
    figures->cpu.push_back(CpuNow(b.DaemonPid()) - cpu);
    if (s < 0 || !b.Delivered(out, load.accounts))
        return false;
    figures->slowest.push_back(slowest);
    figures->all.push_back(s);
    return true;
}

// Every account in a process of its own, at most `limit` at a time (0: all
// started at once): how fast this machine and server serve the accounts
// side by side.
bool ParallelRound(Bench& b, const Load& load, const std::string& out, const std::string& log,
                   const std::function<std::vector<std::string>(int)>& one, int limit, Figures* figures)
{
    b.Fill();
    const int workers = limit > 0 ? std::min(limit, load.accounts) : load.accounts;
    std::vector<std::thread> threads;
    std::vector<int> status(static_cast<size_t>(load.accounts), -1);
    std::atomic<int> next{0};
    const double cpu = CpuNow(b.DaemonPid());
    auto start = Clock::now();
    for (int w = 0; w < workers; ++w)
        threads.emplace_back([&] {
            for (int i; (i = next++) < load.accounts;)
                status[static_cast<size_t>(i)] = bench::RunProcess(one(i), "", log, kRunTimeout);
        });
    for (std::thread& t : threads)
        t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures->cpu.push_back(CpuNow(b.DaemonPid()) - cpu);
    if (std::any_of(status.begin(), status.end(), [](int s) { return s != 0; }) ||
        !b.Delivered(out, load.accounts))
        return false;
    figures->all.push_back(seconds);
    return true;
}

}  // namespace

int main()
{
    const Load load{EnvInt("BENCH_ACCOUNTS", 20), EnvInt("BENCH_MESSAGES", 50),
                    static_cast<size_t>(EnvInt("BENCH_BYTES", 8192))};
    const int rounds = EnvInt("BENCH_ROUNDS", 3);
    // mailcheck's parallelism: its --jobs, by default the daemon's max_checks (8).
    const int jobs = EnvInt("BENCH_JOBS", EnvInt("BENCH_MAX_CHECKS", 8));
    const bool mpopAll = EnvInt("BENCH_MPOP_ALL", 1) != 0;  // mpop --all-accounts, one after the other
    std::string error;
    fixture::DovecotOptions options;
    // A server for many accounts at once keeps its login processes (Dovecot's
    // high-performance mode) instead of starting one per connection, which
    // the master does one after the other; every tool meets the same server.
    options.extraConfig = "service pop3-login {\n  service_count = 0\n  process_min_avail = 4\n}\n";
    if (const char* extra = std::getenv("BENCH_DOVECOT_EXTRA"))
        options.extraConfig = extra;
    std::vector<std::unique_ptr<fixture::Dovecot>> dovecots;
    std::vector<fixture::Dovecot*> servers;
    for (int i = 0; i < std::max(1, EnvInt("BENCH_SERVERS", 1)); ++i) {
        dovecots.push_back(fixture::Dovecot::Start(&error, options));
        if (!dovecots.back()) {
            std::fprintf(stderr, "bench: dovecot: %s\n", error.c_str());
            return 1;
        }
        servers.push_back(dovecots.back().get());
    }
    char pattern[] = "/tmp/corvane-bench-all-XXXXXX";
    const char* scratch = ::mkdtemp(pattern);
    if (scratch == nullptr)
        return 1;
    bool ok = true;
    // Ours, and another build's as "before" when BENCH_BEFORE names the
    // directory of its mail_daemon and mailcheck; each round starts each
    // build's daemon anew.
    struct Build {
        const char* name;
        std::string daemon, mailcheck;
        Figures figures;
        long peakKib = 0;
    };
    std::vector<Build> builds = {{"corvane --all",
                                  Built("BENCH_DAEMON", BENCH_MAIL_DAEMON),
                                  Built("BENCH_MAILCHECK", BENCH_MAILCHECK),
                                  {},
                                  0}};
    if (const char* before = std::getenv("BENCH_BEFORE"); before != nullptr && *before != '\0')
        builds.push_back({"before --all",
                          std::string(before) + "/mail_daemon",
                          std::string(before) + "/mailcheck",
                          {},
                          0});
    Figures mpop, mpopAtOnce, mpopJobs;
    {
        Bench b(servers, load, scratch);
        ok = b.Setup() && b.Delivered(b.OursOut(), 0) && b.Delivered(b.MpopOut(), 0);
        auto mpopOne = [&](int i) { return b.MpopOne(i); };
        // Each round in a rotating order: our builds, mpop --all-accounts, mpop at a time, at once.
        const int kinds = static_cast<int>(builds.size()) + 3;
        for (int round = 0; ok && round < rounds; ++round) {
            for (int t = 0; ok && t < kinds; ++t) {
                const int kind = (t + round) % kinds;
                if (kind < static_cast<int>(builds.size())) {
                    Build& build = builds[static_cast<size_t>(kind)];
                    ok = b.Use(build.daemon, build.mailcheck) &&
                         Round(
                             b, load, b.OursOut(), b.Scratch() + "/ours.log",
                             [&](int i) { return b.OursOne(i); }, b.OursAll(), &build.figures);
                    build.peakKib = std::max(build.peakKib, PeakKib(b.DaemonPid()));
                    b.StopDaemon();
                    if (ok)
                        std::fprintf(stderr, "round %d: %s %.3f s, %.3f s CPU\n", round + 1, build.name,
                                     build.figures.all.back(), build.figures.cpu.back());
                } else if (kind == kinds - 3 && mpopAll) {
                    ok = Round(b, load, b.MpopOut(), b.Scratch() + "/mpop.log", mpopOne, b.MpopAll(), &mpop);
                } else if (kind == kinds - 2) {
                    ok = ParallelRound(b, load, b.MpopOut(), b.Scratch() + "/mpop.log", mpopOne, jobs,
                                       &mpopJobs);
                    if (ok)
                        std::fprintf(stderr, "round %d: mpop %d at a time %.3f s, %.3f s CPU\n", round + 1,
                                     jobs, mpopJobs.all.back(), mpopJobs.cpu.back());
                } else if (kind == kinds - 1) {
                    ok = ParallelRound(b, load, b.MpopOut(), b.Scratch() + "/mpop.log", mpopOne, 0,
                                       &mpopAtOnce);
                }
            }
        }
    }
    if (!ok) {
        std::fprintf(stderr, "bench: failed; logs kept in %s\n", scratch);
        return 1;
    }
    std::printf(
        "\n%d accounts x %d messages x %zu bytes on %zu servers, implicit TLS, %d rounds (medians)%s\n",
        load.accounts, load.messages, load.bytes, servers.size(), rounds,
        std::getenv("BENCH_DOVECOT_EXTRA") != nullptr ? ", Dovecot as BENCH_DOVECOT_EXTRA says" : "");
    std::printf("%-22s %10s %10s %18s\n", "tool", "all (s)", "CPU (s)", "slowest alone (s)");
    auto line = [](const char* tool, const Figures& f) {
        if (f.all.empty())
            return;
        std::printf("%-22s %10.3f %10.3f %18.3f\n", tool, Median(f.all), Median(f.cpu), Median(f.slowest));
    };
    for (const Build& build : builds)
        line(build.name, build.figures);
    line("mpop --all-accounts", mpop);
    line("mpop x N at once", mpopAtOnce);
    const std::string atATime = "mpop x N, " + std::to_string(jobs) + " at a time";
    line(atATime.c_str(), mpopJobs);
    for (const Build& build : builds) {
        const double oa = Median(build.figures.all), oc = Median(build.figures.cpu);
        std::printf("%s / mpop %d at a time: wall %.2f, CPU %.2f; / mpop all at once: wall %.2f, CPU %.2f; "
                    "daemon peak memory %.1f MiB\n",
                    build.name, jobs, oa / Median(mpopJobs.all), oc / Median(mpopJobs.cpu),
                    oa / Median(mpopAtOnce.all), oc / Median(mpopAtOnce.cpu), double(build.peakKib) / 1024);
    }
    if (std::getenv("BENCH_KEEP") == nullptr)
        fs::remove_all(scratch);
    else
        std::fprintf(stderr, "bench: logs kept in %s\n", scratch);
    return 0;
}
