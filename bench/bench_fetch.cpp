// Fetch benchmark: our kit and daemon (through mailcheck, timed from the
// daemon's start) against mpop, fetchmail and the pipelined floor, on a
// private Dovecot: on loopback, and over a link with 50 ms round trips and
// 1 % loss between two network namespaces of our own. Every run is checked
// message by message; the file system is synced before each; the tools take
// turns in a rotating order, round after round. Prints each tool's median
// time, its ratio to mpop and to the floor, and its peak memory, then the
// goals that the figures meet or miss.

#include "BenchTools.h"
#include "Messages.h"
#include "NetLink.h"
#include "Floor.h"

#include "BenchDovecot.h"
#include <DovecotFixture.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <unistd.h>

namespace {

using bench::EnvInt;
using bench::Median;
using bench::ScratchDir;

// One load with the modes and tools to measure it with. main fills these by position, so a new
// field belongs at the end, or each list in main has to change with it.
struct Case {
    std::string name;
    bench::Load load;
    std::vector<bool> modes;         // TLS off, on
    std::vector<std::string> tools;  // by name
    bool dirty = false;              // another program's unwritten data on the disk
    bool fetchmailOnce = false;      // too slow to repeat on a slow link
    bool once = false;               // one round only
};

// The link of the real-world case.
constexpr int kDelayEachWayMs = 25;
constexpr double kLossPercent = 1.0;
// 256 MiB, that is 268435456 bytes.
constexpr size_t kDirtyBytes = size_t{256} << 20;

// Leaves the data unsynced on purpose, so that the kernel still has it to write while the timed
// run uses the disk. This is best effort: if the file cannot be opened nothing is written, and a
// short write ends the loop early.
void MakeDirtyData(const std::string& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string chunk(1 << 20, 'd');
    for (size_t written = 0; fd >= 0 && written < kDirtyBytes; written += chunk.size())
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
            break;
    if (fd >= 0)
        ::close(fd);
}

// Collected by both Bench objects, the loopback one and the link one, and read by the tables and
// goals once the servers are gone.
struct Results {
    std::map<std::string, std::vector<double>> seconds;  // key: case|mode|tool
    // The highest peak of all rounds, not a median.
    std::map<std::string, long> peakKib;
    std::map<std::string, std::vector<double>> cpu;  // seconds, same key
    bool failed = false;

    // For example "loopback, 2000 x 4 KiB|tls|mpop". Case names have to differ, or the runs of two
    // cases would be mixed in one median.
    static std::string Key(const Case& c, bool tls, const std::string& tool)
    {
        return c.name + "|" + (tls ? "tls" : "plain") + "|" + tool;
    }
    // Looking up a key that never ran adds an empty entry, which is why this is not const.
    double Of(const Case& c, bool tls, const std::string& tool) { return Median(seconds[Key(c, tls, tool)]); }
    double CpuOf(const Case& c, bool tls, const std::string& tool) { return Median(cpu[Key(c, tls, tool)]); }
};

// Runs the tools against one server. Each run gets a freshly filled mailbox, and only a run that
// passes its checks is added to the results.
class Bench {
public:
    // The tools are built from the members, not from the parameters, which have been moved from by
    // then. This relies on tools_ being declared after server_ and paths_.
    Bench(fixture::Dovecot& dovecot, bench::Server server, bench::Paths paths, Results& results)
        : dovecot_(dovecot),
          server_(std::move(server)),
          paths_(std::move(paths)),
          results_(results),
          tools_(bench::MakeTools(paths_, server_))
    {
    }

    void Round(int round, const Case& c)
    {
        if (c.once && round > 0)
            return;
        for (bool tls : c.modes) {
            // Built again for each mode from the tools that the case names and BENCH_TOOLS allows.
            // The spaces put around both strings make whole words match: "corvane floor" selects
            // "floor", but "floors" would not.
            std::vector<bench::Tool*> order;
            const char* only = std::getenv("BENCH_TOOLS");  // e.g. "corvane floor", for profiling
            for (auto& tool : tools_)
                if (std::find(c.tools.begin(), c.tools.end(), tool->Name()) != c.tools.end() &&
                    (only == nullptr || std::string(" ").append(only).append(" ").find(
                                            std::string(" ") + tool->Name() + " ") != std::string::npos))
                    order.push_back(tool.get());
            // Besides skipping the mode, this keeps the remainder below from dividing by zero.
            if (order.empty())
                continue;
            // Each round starts one tool later: with tools A, B and C, round 1 runs B, C, A, and
            // round 3 is back to A, B, C. No tool keeps the same neighbour before it for being
            // first or last in the list.
            std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(round % order.size()),
                        order.end());
            for (bench::Tool* tool : order) {
                if (c.fetchmailOnce && round > 0 && std::string(tool->Name()) == "fetchmail")
                    continue;
                RunOne(round, c, tls, *tool);
            }
        }
    }

private:
    // Fills the mailbox, runs one tool and judges the result. A failure is noted and the other
    // runs go on, so one broken tool does not cost the figures of the rest.
    void RunOne(int round, const Case& c, bool tls, bench::Tool& tool)
    {
        for (int i = 0; i < c.load.count; ++i)
            dovecot_.PutMessage(server_.user, bench::MakeMessage(i, c.load.bytes));
        const std::string dirty = paths_.scratch + "/dirty";
        ::sync();  // what earlier runs and the mailbox left unwritten is not this run's
        // Has to come after the sync, which would otherwise write this data out before the run
        // starts.
        if (c.dirty)
            MakeDirtyData(dirty);
        // Every process of the run is reaped inside Fetch(): their CPU is
        // what our children used meanwhile (the floor runs in this process).
        const double children = bench::ChildrenCpuSeconds(), own = bench::OwnCpuSeconds();
        bench::Run run = tool.Fetch(server_, tls, c.load);
        // A difference of two readings, because the counter also holds the CPU time of every
        // earlier run.
        run.cpuSeconds = bench::ChildrenCpuSeconds() - children;
        if (std::string(tool.Name()) == "floor")
            run.cpuSeconds += bench::OwnCpuSeconds() - own;
        if (c.dirty)
            std::filesystem::remove(dirty);
        const std::string key = Results::Key(c, tls, tool.Name());
        // Each tool is expected to empty the mailbox, so a run that reports success but leaves
        // messages behind is turned into a failure here.
        size_t left = dovecot_.MessageCount(server_.user);
        if (run.ok && left != 0) {
            run.ok = false;
            run.error = std::to_string(left) + " messages left on the server";
        }
        if (!run.ok) {
            std::fprintf(stderr, "bench: %s round %d: %s\n", key.c_str(), round + 1, run.error.c_str());
            results_.failed = true;
            // Empties the mailbox, so that the next tool does not also fetch what this one left.
            dovecot_.ResetMailbox(server_.user);
            return;
        }
        std::fprintf(stderr, "round %d %-44s %8.3f s %8.3f s CPU %8ld KiB\n", round + 1, key.c_str(),
                     run.seconds, run.cpuSeconds, run.peakKib);
        results_.seconds[key].push_back(run.seconds);
        results_.cpu[key].push_back(run.cpuSeconds);
        // A key seen for the first time starts at 0, so the first run sets the value.
        results_.peakKib[key] = std::max(results_.peakKib[key], run.peakKib);
    }

    fixture::Dovecot& dovecot_;
    bench::Server server_;
    bench::Paths paths_;
    Results& results_;
    std::vector<std::unique_ptr<bench::Tool>> tools_;
};

// Prints one table per mode, with the tools in the order the case lists them and not the order in
// which they ran. The runs column counts successful runs, so it falls short of the rounds after a
// failure.
void PrintCase(Results& r, const Case& c)
{
    for (bool tls : c.modes) {
        double mpop = r.Of(c, tls, "mpop");
        double floor = r.Of(c, tls, "floor");
        const double mpopCpu = r.CpuOf(c, tls, "mpop");
        std::printf("\n%s, %s\n%-10s %5s %9s %8s %8s %9s %10s %12s\n", c.name.c_str(), tls ? "TLS" : "plain",
                    "tool", "runs", "median s", "/ mpop", "/ floor", "CPU s", "CPU / mpop", "peak memory");
        for (const std::string& tool : c.tools) {
            const std::string key = Results::Key(c, tls, tool);
            // A tool left out by BENCH_TOOLS, or one that failed each time, gets no line.
            if (r.seconds[key].empty())
                continue;
            double m = r.Of(c, tls, tool);
            std::string peak = r.peakKib[key] > 0 ? std::to_string(r.peakKib[key]) + " KiB" : "-";
            const double cpu = r.CpuOf(c, tls, tool);
            // A ratio prints as 0.00 when mpop or the floor has no time to divide by.
            std::printf("%-10s %5zu %9.3f %8.2f %8.2f %9.3f %10.2f %12s\n", tool.c_str(),
                        r.seconds[key].size(), m, mpop > 0 ? m / mpop : 0, floor > 0 ? m / floor : 0, cpu,
                        mpopCpu > 0 ? cpu / mpopCpu : 0, peak.c_str());
        }
    }
}

struct Goal {
    std::string what;
    // 0 or less stands for a figure that was not measured, which is what Ratio returns when either
    // side is missing.
    double value;
    double limit;  // value <= limit meets it
};

// Only prints: a missed goal does not change the exit status, which depends on failed runs alone.
void PrintGoals(const std::vector<Goal>& goals)
{
    std::printf("\n%-78s %8s %8s\n", "goal", "figure", "limit");
    for (const Goal& g : goals) {
        if (g.value <= 0) {
            std::printf("%-78s %8s %8.2f  not measured\n", g.what.c_str(), "-", g.limit);
            continue;
        }
        std::printf("%-78s %8.2f %8.2f  %s\n", g.what.c_str(), g.value, g.limit,
                    g.value <= g.limit ? "met" : "MISSED");
    }
}

// For example, 1.2 s against 3.0 s gives 0.4. A side without a figure gives 0, so PrintGoals does
// not mistake it for a goal met.
double Ratio(double a, double b)
{
    return a > 0 && b > 0 ? a / b : 0;
}

// A check with keep-on-server that finds nothing new: the daemon started
// cold, `mailcheck --account`, the listing of `count` known messages alone.
struct Listing {
    int count = 0;
    std::vector<double> seconds, cpu;
    long peakKib = 0;
};

// Starts the daemon, runs one check and stops the daemon again. Time and CPU are added only on
// success, so a failed check cannot move the medians.
bool KeptCheck(const bench::Paths& paths, const bench::Server& s, Listing* listing)
{
    const std::string file = paths.scratch + "/kept.dat";
    // The last line names the destination relative to the account file, which puts the messages in
    // the scratch directory's kept/, where MeasureListings counts them.
    std::ofstream(file, std::ios::trunc) << s.user << "\n"
                                         << s.user << "\n"
                                         << s.password << "\n"
                                         << s.address << ":" << s.plainPort << "\nkept\n";
    std::filesystem::permissions(file,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::string log = paths.scratch + "/kept.log";
    // Read before the daemon starts and again after it has been stopped, so the difference covers
    // the daemon as well as mailcheck.
    const double cpu = bench::ChildrenCpuSeconds();
    auto start = std::chrono::steady_clock::now();
    pid_t daemon = bench::StartMailDaemon(paths, log);
    if (daemon < 0)
        return false;
    int status = bench::RunProcess({paths.mailcheck, "--account", s.user, "--quiet", file}, "", log,
                                   std::chrono::seconds(900));
    // Taken before the daemon is stopped, so its shutdown is not part of the time.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Comes before the status is looked at, so the daemon is stopped after a failed check too.
    listing->peakKib = std::max(listing->peakKib, bench::StopMailDaemon(daemon));
    if (status != 0)
        return false;
    listing->seconds.push_back(seconds);
    listing->cpu.push_back(bench::ChildrenCpuSeconds() - cpu);
    return true;
}

// For each count of BENCH_KEPT: the mailbox filled, fetched once with
// keep-on-server (untimed), then checked `rounds` times with nothing new.
std::vector<Listing> MeasureListings(fixture::Dovecot& dovecot, const bench::Paths& paths,
                                     const bench::Server& server, int rounds, bool* failed)
{
    std::vector<Listing> listings;
    const char* counts = std::getenv("BENCH_KEPT");
    // Reading ends at the first word that is not a positive number, so BENCH_KEPT=0 skips these
    // measurements.
    std::istringstream words(counts != nullptr ? counts : "10000 100000");
    // Keep-on-server is switched on for these checks only, and off again after the loop.
    bench::ConfigureOurs(paths, server, true);
    for (int count; words >> count && count > 0;) {
        for (int i = 0; i < count; ++i)
            dovecot.PutMessage(server.user, bench::MakeMessage(i, 256));
        Listing listing;
        listing.count = count;
        ::sync();
        bool ok = KeptCheck(paths, server, &listing);  // the first fetches everything
        // Throws away the time, CPU and peak memory of the first fetch, so that only checks with
        // nothing new are left.
        listing = Listing{count, {}, {}, 0};
        for (int round = 0; ok && round < rounds; ++round)
            ok = KeptCheck(paths, server, &listing);
        // Every message has to be on the server still and exactly once in kept/. With 10000
        // messages, a check that fetched one again would leave 10001 files and count as a failure.
        const size_t kept = dovecot.MessageCount(server.user);
        if (!ok || kept != size_t(count) || bench::CountFiles(paths.scratch + "/kept") != size_t(count)) {
            std::fprintf(stderr, "bench: keep-on-server with %d messages failed (%zu on the server)\n", count,
                         kept);
            *failed = true;
        }
        std::fprintf(stderr, "kept %d: %.3f s, %.3f s CPU, %ld KiB\n", count, Median(listing.seconds),
                     Median(listing.cpu), listing.peakKib);
        listings.push_back(listing);
        dovecot.ResetMailbox(server.user);
        // Moved aside so that the next count starts with no files: after 10000, a count of 100000
        // would otherwise find 110000.
        std::filesystem::rename(paths.scratch + "/kept",
                                paths.scratch + "/kept.discarded-" + std::to_string(count));
    }
    bench::ConfigureOurs(paths, server, false);
    return listings;
}

}  // namespace

int main()
{
    const int rounds = EnvInt("BENCH_ROUNDS", 5);
    const std::vector<std::string> all = {"corvane", "before", "mpop", "fetchmail", "floor"};
    // Makes the size part of a case's name, such as "2000 x 4 KiB". The load reads the same
    // variable with the same fallback, and the two have to stay alike for the name to be true.
    auto count = [](const char* env, int fallback, const char* size) {
        return std::to_string(EnvInt(env, fallback)) + " x " + size;
    };
    const Case small{"loopback, " + count("BENCH_SMALL", 2000, "4 KiB"),
                     {EnvInt("BENCH_SMALL", 2000), 4096},
                     {false, true},
                     all};
    const Case large{"loopback, " + count("BENCH_LARGE", 200, "1 MiB"),
                     {EnvInt("BENCH_LARGE", 200), 1u << 20},
                     {false, true},
                     all};
    // The conversion to size_t comes before the shift, since 2048 MiB or more would overflow an
    // int. The default of 100 gives 104857600 bytes.
    const Case huge{"loopback, 1 x " + std::to_string(EnvInt("BENCH_HUGE_MIB", 100)) + " MiB",
                    {1, size_t(EnvInt("BENCH_HUGE_MIB", 100)) << 20},
                    {false, true},
                    all};
    // Uses the same load as the small case, so that the goal below can divide one by the other.
    // Its own name keeps the results apart.
    const Case dirty{small.name + ", 256 MiB of another program's data unwritten",
                     small.load,
                     {false},
                     {"corvane", "mpop"},
                     true};
    // Runs in one round only, for our tool alone and without TLS; its peak memory is what the last
    // goal looks at.
    const Case listed{"loopback, " + count("BENCH_LISTED", 100000, "256 B") + " listed",
                      {EnvInt("BENCH_LISTED", 100000), 256},
                      {false},
                      {"corvane"},
                      false,
                      false,
                      true};
    // The two flags at the end are dirty, off, and fetchmailOnce, on: fetchmail runs in the first
    // round only.
    const Case linkSmall{"50 ms link, 1 % loss, " + count("BENCH_LINK_SMALL", 500, "4 KiB"),
                         {EnvInt("BENCH_LINK_SMALL", 500), 4096},
                         {false, true},
                         all,
                         false,
                         true};
    const Case linkLarge{"50 ms link, 1 % loss, " + count("BENCH_LINK_LARGE", 20, "1 MiB"),
                         {EnvInt("BENCH_LINK_LARGE", 20), 1u << 20},
                         {false, true},
                         all,
                         false,
                         true};
    std::vector<Case> loopback = {small, large, huge, dirty};
    // BENCH_LISTED=0 leaves the case out, and its goal then prints as not measured.
    if (EnvInt("BENCH_LISTED", 100000) > 0)
        loopback.push_back(listed);

    const std::string scratch = ScratchDir();
    // BENCH_MAILCHECK and BENCH_DAEMON measure other builds of ours (an older one, say).
    auto path = [](const char* env, const char* built) {
        // A variable that is set but empty counts as unset.
        const char* v = std::getenv(env);
        return std::string(v != nullptr && *v != '\0' ? v : built);
    };
    const bench::Paths paths{scratch, path("BENCH_MAILCHECK", BENCH_MAILCHECK),
                             path("BENCH_DAEMON", BENCH_MAIL_DAEMON), BENCH_MDA};
    Results results;
    std::vector<Listing> listings;
    std::string error;
    {
        // Lives in this block only, so the loopback server is gone before the link is set up.
        auto dovecot = bench::StartDovecot();
        if (!dovecot)
            return 1;
        const bench::Server server = bench::AddBenchUser(*dovecot);
        Bench bench(*dovecot, server, paths, results);
        // Goes through all cases in each round instead of finishing one case first, so a passing
        // load on the machine is spread over them.
        for (int round = 0; round < rounds; ++round)
            for (const Case& c : loopback)
                bench.Round(round, c);
        listings = MeasureListings(*dovecot, paths, server, rounds, &results.failed);
    }

    double rtt = 0;
    bool linked = false;
    if (EnvInt("BENCH_LINK", 1) != 0) {
        // Setting up the link may fail, and that only skips its cases: the reason is printed, but
        // the run does not count as failed.
        auto link = bench::NetLink::Make(scratch, kDelayEachWayMs, kLossPercent, &error);
        std::unique_ptr<fixture::Dovecot> dovecot;
        // The order matters. The server is started after entering its side of the link, so it
        // listens there, and the process then moves to the client side, from which the tools
        // connect across the delay and loss.
        if (link && link->EnterServer()) {
            fixture::DovecotOptions options;
            options.listenAddress = bench::NetLink::kServerAddress;
            dovecot = fixture::Dovecot::Start(&error, options);
        }
        if (link && dovecot && link->EnterClient()) {
            linked = true;
            const bench::Server server = bench::AddBenchUser(*dovecot, bench::NetLink::kServerAddress);
            rtt = bench::ConnectRoundTrip(server.address, server.plainPort, 9);
            Bench bench(*dovecot, server, paths, results);
            for (int round = 0; round < rounds; ++round)
                for (const Case* c : {&linkSmall, &linkLarge})
                    bench.Round(round, *c);
        } else {
            std::fprintf(stderr, "bench: the link cases are skipped: %s\n", error.c_str());
        }
        dovecot.reset();
        if (link)
            (void)link->EnterHost();  // best effort at the end
    }

    for (const Case& c : loopback)
        PrintCase(results, c);
    if (!listings.empty())
        std::printf("\nkeep-on-server, nothing new (the listing alone), plain\n%10s %9s %9s %12s %14s\n",
                    "messages", "median s", "CPU s", "peak memory", "CPU per 1000");
    // CPU per 1000 messages makes the counts comparable: 0.5 s for 10000 messages prints 0.0500.
    // The count cannot be 0 here, as the loop that fills the list stops at such a value.
    for (const Listing& l : listings)
        std::printf("%10d %9.3f %9.3f %8ld KiB %14.4f\n", l.count, Median(l.seconds), Median(l.cpu),
                    l.peakKib, Median(l.cpu) * 1000 / l.count);
    if (linked) {
        // The round trip is held in seconds and printed in milliseconds.
        std::printf("\nlink: %d ms each way, %.0f %% loss each way; TCP connect %.1f ms\n", kDelayEachWayMs,
                    kLossPercent, rtt * 1000);
        PrintCase(results, linkSmall);
        PrintCase(results, linkLarge);
    }

    Results& r = results;
    std::vector<Goal> goals;
    // A whole scheduled check against mpop and the floor, time and CPU.
    for (const auto& [c, wallMpop, wallFloor, cpuMpop] :
         {std::tuple{&small, 0.4, 1.8, 1.2}, std::tuple{&large, 0.6, 1.05, 0.7}}) {
        // The limits are, in order, time against mpop, time against the floor and CPU against
        // mpop. For the small case 0.4, 1.8 and 1.2 mean at most 40 % of mpop's time, 1.8 times
        // the floor's and a fifth more CPU than mpop.
        for (bool tls : {false, true}) {
            const std::string what = c->name + ", " + (tls ? "TLS" : "plain");
            goals.push_back({what + ": corvane / mpop",
                             Ratio(r.Of(*c, tls, "corvane"), r.Of(*c, tls, "mpop")), wallMpop});
            goals.push_back({what + ": corvane / floor",
                             Ratio(r.Of(*c, tls, "corvane"), r.Of(*c, tls, "floor")), wallFloor});
            goals.push_back({what + ": CPU corvane / mpop",
                             Ratio(r.CpuOf(*c, tls, "corvane"), r.CpuOf(*c, tls, "mpop")), cpuMpop});
        }
    }
    // The first divides our plain time with the disk busy by the one with it quiet, and 1.15
    // allows a slowdown of 15 %.
    goals.insert(goals.end(), {
                                  {"the same with 256 MiB unwritten: corvane / corvane quiet",
                                   Ratio(r.Of(dirty, false, "corvane"), r.Of(small, false, "corvane")), 1.15},
                                  {huge.name + ", TLS: corvane / mpop",
                                   Ratio(r.Of(huge, true, "corvane"), r.Of(huge, true, "mpop")), 0.9},
                              });
    // When the link was skipped these keys have no runs, so the goals are still listed but show as
    // not measured.
    for (const Case* c : {&linkSmall, &linkLarge}) {
        for (bool tls : {false, true}) {
            std::string what = c->name + ", " + (tls ? "TLS" : "plain");
            goals.push_back(
                {what + ": corvane / floor", Ratio(r.Of(*c, tls, "corvane"), r.Of(*c, tls, "floor")), 1.2});
            goals.push_back(
                {what + ": corvane / mpop", Ratio(r.Of(*c, tls, "corvane"), r.Of(*c, tls, "mpop")), 1.0});
        }
    }
    // Compares our peak for one huge message with that for many small ones. A ratio near 1 means
    // that memory does not grow with the size of a message; the limit allows a quarter more.
    const double peakSmall = double(r.peakKib[Results::Key(small, true, "corvane")]);
    const double peakHuge = double(r.peakKib[Results::Key(huge, true, "corvane")]);
    goals.push_back({"daemon peak memory, " + huge.name + " / " + small.name + " (TLS)",
                     Ratio(peakHuge, peakSmall), 1.25});
    // An absolute figure and not a ratio: the peak in KiB is divided by 1024 to set it against 32
    // MiB.
    goals.push_back({"daemon peak memory, " + listed.name + ", MiB",
                     double(r.peakKib[Results::Key(listed, false, "corvane")]) / 1024, 32});
    PrintGoals(goals);

    // Setting BENCH_KEEP to any value, even an empty one, keeps the directory after a good run as
    // well.
    if (!results.failed && std::getenv("BENCH_KEEP") == nullptr)
        std::filesystem::remove_all(scratch);  // kept on failure for its logs
    else
        std::fprintf(stderr, "bench: logs kept in %s\n", scratch.c_str());
    return results.failed ? 1 : 0;
}
