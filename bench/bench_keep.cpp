// Kept-mailbox benchmark: a check of a mailbox kept on the server
// (keep_on_server = yes) that holds BENCH_KEPT messages (100000), all
// fetched before, so that nothing is new, against the listing alone (UIDL
// and LIST, the floor client's least a check can do). Plain POP3 on
// loopback to a private Dovecot; BENCH_ROUNDS (5) rounds alternate the two;
// each figure is a median. The daemon is started afresh for each check, so
// its peak memory is that of the check of the kept mailbox alone.

#include "BenchTools.h"
#include "Floor.h"
#include "Messages.h"

#include "BenchDovecot.h"
#include <DovecotFixture.h>
#include <mail/DaemonProtocol.h>
#include <mail/MailSettings.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kCheckTimeout{1800};
constexpr size_t kMessageBytes = 256;

struct Check {
    bool ok = false;
    double seconds = 0;
    long peakKib = 0;
};

// One `mailcheck USER HOST` with a daemon of its own, timed without the
// daemon's start.
Check RunCheck(const bench::Paths& paths, const bench::Server& s, const std::string& expect)
{
    const std::string log = paths.scratch + "/corvane.log";
    pid_t daemon = bench::StartMailDaemon(paths, log);
    if (daemon < 0)
        return {};
    const std::string out = paths.scratch + "/mailcheck.out";
    auto start = Clock::now();
    int status = bench::RunProcess({paths.mailcheck, s.user, s.address + ":" + std::to_string(s.plainPort)},
                                   s.password + "\n", out, kCheckTimeout);
    Check check;
    check.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    check.peakKib = bench::StopMailDaemon(daemon);
    std::ifstream in(out);
    std::string last, line;
    while (std::getline(in, line))
        last = line;
    fs::remove(out);
    check.ok = status == 0 && last.find(expect) != std::string::npos;
    if (!check.ok)
        std::fprintf(stderr, "bench: mailcheck said \"%s\" (status %d), see %s\n", last.c_str(), status,
                     log.c_str());
    return check;
}

}  // namespace

int main()
{
    const int kept = bench::EnvInt("BENCH_KEPT", 100000);
    const int rounds = bench::EnvInt("BENCH_ROUNDS", 5);
    const std::string scratch = bench::ScratchDir();
    const bench::Paths paths{scratch, BENCH_MAILCHECK, BENCH_MAIL_DAEMON, BENCH_MDA};
    auto dovecot = bench::StartDovecot();
    if (!dovecot)
        return 1;
    const bench::Server server = bench::AddBenchUser(*dovecot);
    for (int i = 0; i < kept; ++i)
        dovecot->PutMessage(server.user, bench::MakeMessage(i, kMessageBytes));
    bench::ConfigureOurs(paths, server);
    std::ofstream(mail::DaemonSettingsPath(), std::ios::trunc)
        << "[daemon]\nautostart = no\nkeep_on_server = yes\n[host " << server.address << ":"
        << server.plainPort << "]\ntls = none\nallow_plaintext_password = yes\n";
    // Every message fetched once: from now on nothing is new.
    const Check first = RunCheck(paths, server, "count=" + std::to_string(kept));
    if (!first.ok)
        return 1;
    std::fprintf(stderr, "first check: %d fetched in %.2f s\n", kept, first.seconds);
    std::vector<double> ours, floor;
    long peakKib = 0;
    for (int round = 0; round < rounds; ++round) {
        const Check check = RunCheck(paths, server, "count=0");
        bench::FloorRun listing =
            bench::RunListingFloor(server.address, server.plainPort, false, "", server.user, server.password);
        if (!check.ok || !listing.ok) {
            std::fprintf(stderr, "bench: round %d failed: %s\n", round + 1, listing.error.c_str());
            return 1;
        }
        std::fprintf(stderr, "round %d: check %.3f s (%ld KiB), listing %.3f s\n", round + 1, check.seconds,
                     check.peakKib, listing.seconds);
        ours.push_back(check.seconds);
        floor.push_back(listing.seconds);
        peakKib = std::max(peakKib, check.peakKib);
    }
    const double ratio = bench::Median(ours) / bench::Median(floor);
    const double mib = double(peakKib) / 1024;
    std::printf("kept mailbox of %d x %zu B, nothing new, plain, loopback\n", kept, kMessageBytes);
    std::printf("  corvane check  %8.3f s   floor listing (UIDL + LIST)  %8.3f s\n", bench::Median(ours),
                bench::Median(floor));
    std::printf("  %-50s %8.2f (goal <= 1.2)  %s\n", "check / listing", ratio,
                ratio <= 1.2 ? "met" : "MISSED");
    std::printf("  %-50s %8.1f (goal <= 40)   %s\n", "daemon peak memory, MiB", mib,
                mib <= 40 ? "met" : "MISSED");
    dovecot.reset();
    if (std::getenv("BENCH_KEEP") == nullptr)
        fs::remove_all(scratch);
    return 0;
}
