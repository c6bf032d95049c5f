// Destination benchmark: a whole check of ours (`mailcheck --account`, the
// daemon started cold, as a scheduled check runs) into a Maildir and into an
// mbox, beside mpop delivering the same mailbox into the same kind of
// destination; and the move step's cost, a check into a plain directory
// against the same check that leaves the mail in the inbox. One private
// Dovecot, the ways take turns in a rotating order round after round, the
// file system is synced before each run, and every delivery is read back
// and compared byte for byte. Prints the medians, the ratios and the goals.

#include "BenchTools.h"
#include "Messages.h"

#include "BenchDovecot.h"
#include <DovecotFixture.h>
#include <mail/MailSettings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kRunTimeout{900};
constexpr char kAccount[] = "bench";

enum class Kind { Maildir, Mbox, Plain, Inbox };

struct Way {
    std::string name;
    bool ours;
    Kind kind;
};

const std::vector<Way> kWays = {
    {"corvane maildir", true, Kind::Maildir}, {"mpop maildir", false, Kind::Maildir},
    {"corvane mbox", true, Kind::Mbox},       {"mpop mbox", false, Kind::Mbox},
    {"corvane plain dir", true, Kind::Plain}, {"corvane inbox", true, Kind::Inbox},
};

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Where the file system keeps no journal, every inode freed in the last
// minutes slows the making of each new file: what a run made is renamed
// aside and goes with the scratch directory at the end.
void SetAside(const std::string& path)
{
    static int serial = 0;
    std::error_code ignored;
    fs::rename(path, path + ".set-aside-" + std::to_string(++serial), ignored);
}

class Bench {
public:
    Bench(fixture::Dovecot& dovecot, bench::Server server, bench::Paths paths, bench::Load load, bool tls)
        : dovecot_(dovecot), server_(std::move(server)), paths_(std::move(paths)), load_(load), tls_(tls)
    {
        bench::ConfigureOurs(paths_, server_);
        std::ofstream(paths_.scratch + "/mpoprc") << "# empty: everything is on the command line\n";
        fs::permissions(paths_.scratch + "/mpoprc", fs::perms::owner_read | fs::perms::owner_write);
        fs::create_directories(mail::InboxDir());
    }

    void Round(int round)
    {
        // BENCH_WAYS="corvane mbox,mpop mbox" runs only those, for profiling.
        const char* only = std::getenv("BENCH_WAYS");
        std::vector<const Way*> order;
        for (const Way& way : kWays)
            if (only == nullptr ||
                ("," + std::string(only) + ",").find("," + way.name + ",") != std::string::npos)
                order.push_back(&way);
        if (order.empty())
            return;
        std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(round % order.size()),
                    order.end());
        for (const Way* way : order)
            RunOne(round, *way);
    }

    double Of(const std::string& way) { return bench::Median(seconds_[way]); }
    size_t Runs(const std::string& way) { return seconds_[way].size(); }
    double Fastest(const std::string& way)
    {
        const std::vector<double>& v = seconds_[way];
        return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
    }
    // The median of the rounds' own ratios: the two ways of a round run
    // seconds apart, so a load that other programs put on the disk for a
    // while moves both.
    double PairedRatio(const std::string& a, const std::string& b)
    {
        std::vector<double> ratios;
        for (const auto& [round, seconds] : byRound_[a])
            if (byRound_[b].count(round) != 0)
                ratios.push_back(seconds / byRound_[b][round]);
        return bench::Median(ratios);
    }
    bool Failed() const { return failed_; }

private:
    // Relative to the account file, as a user's account file would name it.
    static std::string DestName(const Way& way)
    {
        std::string name = way.name;
        std::replace(name.begin(), name.end(), ' ', '-');
        return "dest-" + name;
    }

    void RunOne(int round, const Way& way)
    {
        for (int i = 0; i < load_.count; ++i)
            dovecot_.PutMessage(server_.user, bench::MakeMessage(i, load_.bytes));
        const std::string dest = paths_.scratch + "/" + DestName(way);
        Prepare(way.kind, dest);
        ::sync();  // what earlier runs and the mailbox left unwritten is not this run's
        bench::Run run = way.ours ? Ours(way) : Mpop(way, dest);
        if (run.ok)
            Verify(way.kind, dest, &run);
        size_t left = dovecot_.MessageCount(server_.user);
        if (run.ok && left != 0)
            run = {false, 0, 0, 0, std::to_string(left) + " messages left on the server"};
        SetAside(dest);
        if (way.kind == Kind::Inbox || !run.ok) {
            // The inbox's files and their record go with it, or the next
            // check of the mailbox would move them.
            SetAside(mail::InboxDir());
            SetAside((fs::path(mail::InboxDir()).parent_path() / "record").string());
            fs::create_directories(mail::InboxDir());
        }
        if (!run.ok) {
            std::fprintf(stderr, "bench: %s round %d: %s\n", way.name.c_str(), round + 1, run.error.c_str());
            failed_ = true;
            dovecot_.ResetMailbox(server_.user);
            return;
        }
        std::fprintf(stderr, "round %d %-20s %8.3f s\n", round + 1, way.name.c_str(), run.seconds);
        seconds_[way.name].push_back(run.seconds);
        byRound_[way.name][round] = run.seconds;
    }

    static void Prepare(Kind kind, const std::string& dest)
    {
        if (kind == Kind::Maildir)
            for (const char* sub : {"/tmp", "/new", "/cur"})
                fs::create_directories(dest + sub);
        if (kind == Kind::Plain)
            fs::create_directories(dest);
        if (kind == Kind::Mbox) {
            std::ofstream(dest, std::ios::trunc).close();
            fs::permissions(dest, fs::perms::owner_read | fs::perms::owner_write);
        }
    }

    void Verify(Kind kind, const std::string& dest, bench::Run* run)
    {
        std::string wrong;
        if (kind == Kind::Mbox)
            wrong = bench::VerifyMbox(dest, load_.count, load_.bytes);
        else  // a Maildir's tmp/ must be empty: its files count too
            wrong = bench::VerifyDelivered(kind == Kind::Inbox ? mail::InboxDir() : dest, load_.count,
                                           load_.bytes, false);
        if (wrong.empty() && kind != Kind::Inbox && bench::CountFiles(mail::InboxDir()) != 0)
            wrong = std::to_string(bench::CountFiles(mail::InboxDir())) + " files left in the inbox";
        if (!wrong.empty())
            *run = {false, 0, 0, 0, "delivery wrong: " + wrong};
    }

    uint16_t Port() const { return tls_ ? server_.tlsPort : server_.plainPort; }

    // The check of a scheduled run: the daemon started cold, mailcheck
    // fetching and moving, timed from the daemon's start to mailcheck's exit.
    bench::Run Ours(const Way& way)
    {
        const std::string file = paths_.scratch + "/corvane.dat";
        std::ofstream(file, std::ios::trunc) << kAccount << "\n"
                                             << server_.user << "\n"
                                             << server_.password << "\n"
                                             << server_.address << ":" << Port() << "\n"
                                             << (way.kind == Kind::Inbox ? "" : DestName(way)) << "\n";
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        const std::string log = paths_.scratch + "/corvane.log";
        bench::Run run;
        auto start = Clock::now();
        pid_t daemon = bench::StartMailDaemon(paths_, log);
        if (daemon < 0)
            return {false, 0, 0, 0, "the mail daemon did not start"};
        int status = bench::RunProcess(
            Wrapped({paths_.mailcheck, "--account", kAccount, "--quiet", file}, "BENCH_MAILCHECK_WRAP"), "",
            log, kRunTimeout);
        run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        (void)bench::StopMailDaemon(daemon);
        run.ok = status == 0;
        if (!run.ok)
            run.error = "mailcheck exited with status " + std::to_string(status) + ", see " + log;
        return run;
    }

    // BENCH_MAILCHECK_WRAP="strace -f -tt -o /tmp/x" runs mailcheck under a
    // tool, BENCH_MPOP_WRAP mpop.
    static std::vector<std::string> Wrapped(const std::vector<std::string>& argv, const char* env)
    {
        std::vector<std::string> wrapped;
        if (const char* wrap = std::getenv(env); wrap != nullptr) {
            std::istringstream words(wrap);
            for (std::string word; words >> word;)
                wrapped.push_back(word);
        }
        wrapped.insert(wrapped.end(), argv.begin(), argv.end());
        return wrapped;
    }

    bench::Run Mpop(const Way& way, const std::string& dest)
    {
        fs::remove(paths_.scratch + "/mpop-uidls");
        std::vector<std::string> argv = {"mpop",
                                         "--file=" + paths_.scratch + "/mpoprc",
                                         "--quiet",
                                         "--host=" + server_.address,
                                         "--port=" + std::to_string(Port()),
                                         "--auth=user",
                                         "--user=" + server_.user,
                                         "--passwordeval=cat",
                                         std::string("--delivery=") +
                                             (way.kind == Kind::Mbox ? "mbox," : "maildir,") + dest,
                                         "--keep=off",
                                         "--only-new=off",
                                         "--received-header=off",
                                         "--uidls-file=" + paths_.scratch + "/mpop-uidls"};
        if (tls_)
            argv.insert(argv.end(), {"--tls=on", "--tls-starttls=off", "--tls-trust-file=" + server_.caFile});
        else
            argv.push_back("--tls=off");
        const std::string log = paths_.scratch + "/mpop.log";
        bench::Run run;
        auto start = Clock::now();
        int status =
            bench::RunProcess(Wrapped(argv, "BENCH_MPOP_WRAP"), server_.password + "\n", log, kRunTimeout);
        run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        run.ok = status == 0;
        if (!run.ok)
            run.error = "mpop exited with status " + std::to_string(status) + ", see " + log;
        return run;
    }

    fixture::Dovecot& dovecot_;
    bench::Server server_;
    bench::Paths paths_;
    bench::Load load_;
    bool tls_;
    std::map<std::string, std::vector<double>> seconds_;
    std::map<std::string, std::map<int, double>> byRound_;
    bool failed_ = false;
};

std::string LoadAverage()
{
    std::string text = ReadAll("/proc/loadavg");
    return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

double Ratio(double a, double b)
{
    return a > 0 && b > 0 ? a / b : 0;
}

void PrintFigures(Bench& b)
{
    // "by round": the median of each round's own ratio; "to fastest": our
    // median against the other's fastest round, the figure least kind to us.
    std::printf("\n%-26s %5s %11s %11s %7s %8s %10s %6s\n", "case", "runs", "corvane s", "compared s",
                "ratio", "by round", "to fastest", "goal");
    struct Row {
        const char* what;
        std::string ours, other;
        double goal;
    };
    const Row rows[] = {
        {"Maildir, / mpop", "corvane maildir", "mpop maildir", 0.6},
        {"mbox, / mpop", "corvane mbox", "mpop mbox", 0.6},
        {"plain dir, / inbox only", "corvane plain dir", "corvane inbox", 1.1},
    };
    for (const Row& row : rows) {
        double ratio = Ratio(b.Of(row.ours), b.Of(row.other));
        std::printf("%-26s %2zu/%-2zu %11.3f %11.3f %7.2f %8.2f %10.2f %6.2f  %s\n", row.what,
                    b.Runs(row.ours), b.Runs(row.other), b.Of(row.ours), b.Of(row.other), ratio,
                    b.PairedRatio(row.ours, row.other), Ratio(b.Of(row.ours), b.Fastest(row.other)), row.goal,
                    ratio <= 0          ? "not measured"
                    : ratio <= row.goal ? "met"
                                        : "MISSED");
    }
}

}  // namespace

int main()
{
    const int rounds = bench::EnvInt("BENCH_ROUNDS", 5);
    const bench::Load load{bench::EnvInt("BENCH_SMALL", 2000), 4096};
    const bool tls = bench::EnvInt("BENCH_TLS", 0) != 0;
    const std::string scratch = bench::ScratchDir();
    const bench::Paths paths{scratch, BENCH_MAILCHECK, BENCH_MAIL_DAEMON, BENCH_MDA};
    std::printf("%d x 4 KiB, %s, %d rounds; load average before: %s\n", load.count, tls ? "TLS" : "plain",
                rounds, LoadAverage().c_str());
    auto dovecot = bench::StartDovecot();
    if (!dovecot)
        return 1;
    const bench::Server server = bench::AddBenchUser(*dovecot);
    Bench bench(*dovecot, server, paths, load, tls);
    for (int round = 0; round < rounds; ++round)
        bench.Round(round);
    dovecot.reset();
    std::printf("load average after: %s\n", LoadAverage().c_str());
    PrintFigures(bench);

    if (!bench.Failed() && std::getenv("BENCH_KEEP") == nullptr)
        fs::remove_all(scratch);  // kept on failure for its logs
    else
        std::fprintf(stderr, "bench: logs kept in %s\n", scratch.c_str());
    return bench.Failed() ? 1 : 0;
}
