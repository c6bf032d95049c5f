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
// its default) change the load. BENCH_DOVECOT_EXTRA replaces the lines
// added to Dovecot's configuration (below); BENCH_KEEP keeps the logs.

#include "BenchTools.h"

#include <DovecotFixture.h>
#include <mail/DaemonProtocol.h>
#include <mail/MailSettings.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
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

// Sorts its own copy. An even count takes the mean of the middle two: 9, 1, 4, 2 gives (2 + 4) / 2
// = 3. No values give 0, which the ratios in main check for before dividing.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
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

// Holds what both tools share: the accounts on one Dovecot, the files that describe them, the
// daemon and the two output trees. Setup must succeed before a tool is run, and Delivered with 0
// accounts must have made the maildirs. From then on each run is Fill, the timed tool, Delivered;
// Delivered also clears up for the next one. The Dovecot is borrowed and must outlive this object.
class Bench {
public:
    Bench(fixture::Dovecot& dovecot, const Load& load, std::string scratch)
        : dovecot_(dovecot), load_(load), scratch_(std::move(scratch))
    {
        // Names run from acct1, and the password is the name after pw-. WriteAccountFile and
        // WriteMpoprc build the same password again, so the three must change together.
        for (int i = 0; i < load.accounts; ++i) {
            users_.push_back("acct" + std::to_string(i + 1));
            dovecot_.AddUser(users_.back(), "pw-" + users_.back());
        }
    }

    // The environment comes first, as the daemon and the tools started later inherit it. The
    // daemon comes last, when its settings are on disk.
    bool Setup()
    {
        ::setenv("BEOS_ROOT", (scratch_ + "/root").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (scratch_ + "/run").c_str(), 1);
        fs::create_directories(scratch_ + "/run");
        fs::create_directories(mail::MailSettingsDir());
        const int maxChecks = EnvInt("BENCH_MAX_CHECKS", 0);
        // The stream is a temporary, so the file is written out and closed at the end of this
        // statement.
        std::ofstream(mail::DaemonSettingsPath())
            << "[daemon]\nautostart = no\n"
            << (maxChecks > 0 ? "max_checks = " + std::to_string(maxChecks) + "\n" : "")
            << "[host 127.0.0.1:" << dovecot_.Pop3sPort()
            << "]\ntls = implicit\nca_file = " << dovecot_.CaFile() << "\n";
        WriteAccountFile();
        WriteMpoprc();
        return StartDaemon();
    }
    // The test for daemon_ > 0 matters: it is -1 before the fork and after a failed one, and kill
    // with -1 signals every process we may signal. The wait makes sure that the daemon has ended
    // before main removes the scratch directory.
    ~Bench()
    {
        // SIGTERM ends the daemon at once.
        if (daemon_ > 0 && ::kill(daemon_, SIGTERM) == 0)
            ::waitpid(daemon_, nullptr, 0);
    }

    // Every account's mailbox filled anew.
    void Fill(int only = -1)
    {
        // Nothing is emptied here: the mailboxes are expected to be empty because the last
        // Delivered found them so.
        for (int i = 0; i < load_.accounts; ++i) {
            if (only >= 0 && i != only)
                continue;
            for (int m = 0; m < load_.messages; ++m)
                dovecot_.PutMessage(users_[i], Message(users_[i], m, load_.bytes));
        }
    }
    // True when the tool delivered everything of the accounts it checked
    // and the server kept nothing; clears the output.
    bool Delivered(const std::string& outRoot, int accounts)
    {
        size_t files = bench::CountFiles(outRoot);
        size_t left = 0;
        // Summed over all users, even after a run for one account; the others were not filled for
        // it, so they add nothing.
        for (const std::string& user : users_)
            left += dovecot_.MessageCount(user);
        // Both trees start each run as the same empty maildirs, and making them falls outside the
        // timed part.
        fs::remove_all(outRoot);
        fs::create_directories(outRoot);
        for (const std::string& user : users_)
            MakeMaildir(outRoot + "/" + user);
        // With 50 messages each, one account must give 50 files and twenty must give 1000. With 0
        // accounts, output and mailboxes must both be empty.
        bool ok = files == static_cast<size_t>(accounts * load_.messages) && left == 0;
        if (!ok)
            std::fprintf(stderr, "bench: %zu files delivered, %zu left on the server\n", files, left);
        return ok;
    }

    std::vector<std::string> OursAll() const
    {
        std::vector<std::string> argv = {BENCH_MAILCHECK, "--all", "--quiet"};
        // Without a positive BENCH_JOBS the option is left out, and mailcheck uses its own
        // default.
        if (int jobs = EnvInt("BENCH_JOBS", 0); jobs > 0)
            argv.push_back("--jobs=" + std::to_string(jobs));
        argv.push_back(AccountFile());
        return argv;
    }
    std::vector<std::string> OursOne(int i) const
    {
        return {BENCH_MAILCHECK, "--account", users_[i], "--quiet", AccountFile()};
    }
    std::vector<std::string> MpopAll() const
    {
        return {"mpop", "--file=" + Mpoprc(), "--quiet", "--all-accounts"};
    }
    std::vector<std::string> MpopOne(int i) const
    {
        return {"mpop", "--file=" + Mpoprc(), "--quiet", users_[i]};
    }

    std::string OursOut() const { return scratch_ + "/ours"; }
    std::string MpopOut() const { return scratch_ + "/mpop"; }
    const std::string& Scratch() const { return scratch_; }

private:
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
        // Five lines per account: name, login, password, server with port, destination. The
        // account file lies in the scratch directory, so ours/acct1 is the directory that OursOut
        // and Delivered look in.
        for (const std::string& user : users_)
            text += user + "\n" + user + "\npw-" + user +
                    "\n127.0.0.1:" + std::to_string(dovecot_.Pop3sPort()) + "\nours/" + user + "\n";
        std::ofstream(AccountFile(), std::ios::trunc) << text;
        // The file holds passwords, so only its owner may read it.
        fs::permissions(AccountFile(), fs::perms::owner_read | fs::perms::owner_write);
    }
    void WriteMpoprc() const
    {
        std::ofstream rc(Mpoprc(), std::ios::trunc);
        // These match what Delivered asks for: with keep off mpop deletes what it fetched, and
        // with only_new off it fetches all messages, whatever its UIDL file remembers from earlier
        // rounds. tls_starttls off means TLS from the first byte, as on the POP3S port.
        rc << "defaults\ntls on\ntls_starttls off\ntls_trust_file " << dovecot_.CaFile()
           << "\nauth user\nkeep off\nonly_new off\nreceived_header off\nhost 127.0.0.1\nport "
           << dovecot_.Pop3sPort() << "\n";
        for (const std::string& user : users_)
            rc << "\naccount " << user << "\nuser " << user << "\npassword pw-" << user
               << "\ndelivery maildir " << MpopOut() << "/" << user << "\nuidls_file " << scratch_
               << "/uidls-" << user << "\n";
        rc.close();
        fs::permissions(Mpoprc(), fs::perms::owner_read | fs::perms::owner_write);
    }
    bool StartDaemon()
    {
        const std::string log = scratch_ + "/daemon.log";
        daemon_ = ::fork();
        // The child only redirects its output and becomes the daemon. If exec fails it leaves by
        // _exit, so that it neither flushes the parent's stdio buffers a second time nor runs its
        // destructors.
        if (daemon_ == 0) {
            int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execl(BENCH_MAIL_DAEMON, BENCH_MAIL_DAEMON, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Setup goes on only when the daemon accepts a connection, so its start is in no timed
        // run. A fork that failed or a daemon that ended early is not noticed as such; it shows as
        // this deadline passing.
        auto deadline = Clock::now() + kDaemonStartTimeout;
        while (Clock::now() < deadline) {
            if (mail::ConnectToDaemon())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    fixture::Dovecot& dovecot_;
    Load load_;
    std::string scratch_;
    std::vector<std::string> users_;
    pid_t daemon_ = -1;
};

// One entry per round in each. Round adds to both together, so equal indexes belong to the same
// round.
struct Figures {
    std::vector<double> all, slowest;
};

// One round of one tool: every account alone (the slowest counts), then all at once.
bool Round(Bench& b, const Load& load, const std::string& out, const std::string& log,
           const std::function<std::vector<std::string>(int)>& one, const std::vector<std::string>& all,
           Figures* figures)
{
    double slowest = 0;
    for (int i = 0; i < load.accounts; ++i) {
        // Only this account gets mail, which is why Delivered below expects the messages of one.
        b.Fill(i);
        double s = Timed(one(i), log);
        if (s < 0 || !b.Delivered(out, 1))
            return false;
        slowest = std::max(slowest, s);
    }
    b.Fill();
    double s = Timed(all, log);
    if (s < 0 || !b.Delivered(out, load.accounts))
        return false;
    // Added only when the whole round succeeded, so a failed round leaves no half of a pair
    // behind.
    figures->slowest.push_back(slowest);
    figures->all.push_back(s);
    return true;
}

// Every account in a process of its own, all started at once: how fast
// this machine and server can serve the accounts side by side.
bool ParallelRound(Bench& b, const Load& load, const std::string& out, const std::string& log,
                   const std::function<std::vector<std::string>(int)>& one, std::vector<double>* all)
{
    b.Fill();
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed. A status that was never set stays -1 and counts as failed.
    std::vector<int> status(static_cast<size_t>(load.accounts), -1);
    auto start = Clock::now();
    for (int i = 0; i < load.accounts; ++i)
        threads.emplace_back([&, i] { status[i] = bench::RunProcess(one(i), "", log, kRunTimeout); });
    for (std::thread& t : threads)
        t.join();
    // Taken after the last join, so the slowest process sets the figure.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (std::any_of(status.begin(), status.end(), [](int s) { return s != 0; }) ||
        !b.Delivered(out, load.accounts))
        return false;
    all->push_back(seconds);
    return true;
}

}  // namespace

int main()
{
    const Load load{EnvInt("BENCH_ACCOUNTS", 20), EnvInt("BENCH_MESSAGES", 50),
                    static_cast<size_t>(EnvInt("BENCH_BYTES", 8192))};
    const int rounds = EnvInt("BENCH_ROUNDS", 3);
    std::string error;
    fixture::DovecotOptions options;
    // A server for many accounts at once keeps its login processes (Dovecot's
    // high-performance mode) instead of starting one per connection, which
    // the master does one after the other; every tool meets the same server.
    options.extraConfig = "service pop3-login {\n  service_count = 0\n  process_min_avail = 4\n}\n";
    // Replaces the block above rather than adding to it; a variable that is set but empty leaves
    // no extra lines at all.
    if (const char* extra = std::getenv("BENCH_DOVECOT_EXTRA"))
        options.extraConfig = extra;
    auto dovecot = fixture::Dovecot::Start(&error, options);
    if (!dovecot) {
        std::fprintf(stderr, "bench: dovecot: %s\n", error.c_str());
        return 1;
    }
    // mkdtemp writes the chosen name into this array and returns a pointer to it, so it must be
    // writable and live as long as scratch is used.
    char pattern[] = "/tmp/corvane-bench-all-XXXXXX";
    const char* scratch = ::mkdtemp(pattern);
    if (scratch == nullptr)
        return 1;
    bool ok = true;
    Figures ours, mpop;
    std::vector<double> mpopParallel;
    {
        // In a block of its own, so that the daemon is stopped before the scratch directory is
        // removed below, while the figures live on.
        Bench b(*dovecot, load, scratch);
        if (!b.Setup()) {
            std::fprintf(stderr, "bench: the mail daemon did not start\n");
            return 1;
        }
        // Makes the maildirs of both tools before the first run; with 0 accounts it also checks
        // that the mailboxes start empty.
        ok = b.Delivered(b.OursOut(), 0) && b.Delivered(b.MpopOut(), 0);
        for (int round = 0; ok && round < rounds; ++round) {
            // Alternate which tool goes first.
            for (int t = 0; ok && t < 2; ++t) {
                // Round 0 runs ours and then mpop, round 1 mpop and then ours, so neither tool
                // always meets the server in the state the other left.
                const bool oursNow = (t + round) % 2 == 0;
                ok = oursNow ? Round(
                                   b, load, b.OursOut(), b.Scratch() + "/ours.log",
                                   [&](int i) { return b.OursOne(i); }, b.OursAll(), &ours)
                             : Round(
                                   b, load, b.MpopOut(), b.Scratch() + "/mpop.log",
                                   [&](int i) { return b.MpopOne(i); }, b.MpopAll(), &mpop);
            }
            ok = ok && ParallelRound(
                           b, load, b.MpopOut(), b.Scratch() + "/mpop.log",
                           [&](int i) { return b.MpopOne(i); }, &mpopParallel);
            // A successful round has added to each of the vectors, so back() is this round's
            // figure.
            if (ok)
                std::fprintf(stderr,
                             "round %d: corvane all %.3f s (slowest alone %.3f s), mpop all %.3f s "
                             "(slowest alone %.3f s), %d mpop processes at once %.3f s\n",
                             round + 1, ours.all.back(), ours.slowest.back(), mpop.all.back(),
                             mpop.slowest.back(), load.accounts, mpopParallel.back());
        }
    }
    // The scratch directory is left in place here, as the logs in it tell what went wrong.
    if (!ok) {
        std::fprintf(stderr, "bench: failed; logs kept in %s\n", scratch);
        return 1;
    }
    std::printf("\n%d accounts x %d messages x %zu bytes, implicit TLS, %d rounds (medians)%s\n",
                load.accounts, load.messages, load.bytes, rounds,
                std::getenv("BENCH_DOVECOT_EXTRA") != nullptr ? ", Dovecot as BENCH_DOVECOT_EXTRA says" : "");
    std::printf("%-10s %12s %16s %18s\n", "tool", "all (s)", "slowest alone (s)", "all / slowest alone");
    // The last column compares medians: 0.6 s for all and 0.2 s for the slowest alone gives 3.00,
    // and 1.00 would mean that the other accounts cost no extra time.
    const double oa = Median(ours.all), os = Median(ours.slowest);
    const double ma = Median(mpop.all), ms = Median(mpop.slowest);
    std::printf("%-10s %12.3f %16.3f %18.2f\n", "corvane", oa, os, os > 0 ? oa / os : 0);
    std::printf("%-10s %12.3f %16.3f %18.2f\n", "mpop", ma, ms, ms > 0 ? ma / ms : 0);
    // This row has no single-account runs of its own, so it is divided by mpop's slowest.
    const double mp = Median(mpopParallel);
    std::printf("%-10s %12.3f %16s %18.2f   (one mpop per account, all at once)\n", "mpop x N", mp, "",
                ms > 0 ? mp / ms : 0);
    std::printf("corvane all / mpop all = %.2f, corvane all / mpop x N = %.2f\n", ma > 0 ? oa / ma : 0,
                mp > 0 ? oa / mp : 0);
    // Only whether the variable is set counts; any value, even an empty one, keeps the logs.
    if (std::getenv("BENCH_KEEP") == nullptr)
        fs::remove_all(scratch);
    else
        std::fprintf(stderr, "bench: logs kept in %s\n", scratch);
    return 0;
}
