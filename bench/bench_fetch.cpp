// Fetch benchmark: our kit and daemon (through mailcheck) against mpop and
// fetchmail, on a private Dovecot on loopback, plain POP3 and implicit TLS,
// small and large messages, interleaved over several rounds. Prints each
// tool's median time, messages per second, its ratio to ours, and the mail
// daemon's peak resident memory.

#include "BenchTools.h"

#include <DovecotFixture.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace {

struct Load {
    const char* name;
    int messages;
    size_t bytes;
};

}  // namespace

int main()
{
    const int rounds = bench::EnvInt("BENCH_ROUNDS", 3);
    const Load loads[] = {{"4KiB", bench::EnvInt("BENCH_SMALL", 2000), 4096},
                          {"1MiB", bench::EnvInt("BENCH_LARGE", 200), 1u << 20}};
    std::string error;
    auto dovecot = fixture::Dovecot::Start(&error);
    if (!dovecot) {
        std::fprintf(stderr, "bench: dovecot: %s\n", error.c_str());
        return 1;
    }
    bench::Server server{dovecot->Pop3Port(), dovecot->Pop3sPort(), dovecot->CaFile(), "bench",
                         "bench-password"};
    dovecot->AddUser(server.user, server.password);
    bench::Paths paths{bench::ScratchDir(), BENCH_MAILCHECK, BENCH_MAIL_DAEMON, BENCH_MDA};
    auto tools = bench::MakeTools(paths, server);
    // BENCH_ONLY=name runs one tool alone, for profiling.
    if (const char* only = std::getenv("BENCH_ONLY"); only != nullptr && *only != '\0')
        std::erase_if(tools, [only](const auto& tool) { return std::string(tool->Name()) != only; });
    if (tools.empty()) {
        std::fprintf(stderr, "bench: BENCH_ONLY names no tool (corvane, mpop, fetchmail)\n");
        return 2;
    }

    // seconds[load][transport][tool], peak[load][transport]
    std::map<std::string, std::vector<double>> seconds;
    std::map<std::string, long> peak;
    bool failed = false;
    for (int round = 0; round < rounds; ++round) {
        for (const Load& load : loads) {
            for (bool tls : {false, true}) {
                for (size_t t = 0; t < tools.size(); ++t) {
                    bench::Tool& tool = *tools[(t + round) % tools.size()];  // rotate the order
                    for (int i = 0; i < load.messages; ++i)
                        dovecot->PutMessage(server.user, bench::MakeMessage(i, load.bytes));
                    bench::Run run = tool.Fetch(server, tls);
                    std::string key = std::string(load.name) + (tls ? " tls  " : " plain") + " " +
                                      tool.Name();
                    size_t left = dovecot->MessageCount(server.user);
                    if (!run.ok || run.delivered != static_cast<size_t>(load.messages) || left != 0) {
                        std::fprintf(stderr, "bench: %s round %d: %s (delivered %zu, left %zu)\n",
                                     key.c_str(), round + 1, run.error.c_str(), run.delivered, left);
                        failed = true;
                        // Empty the mailbox for the next tool.
                        (void)tools[0]->Fetch(server, true);
                        continue;
                    }
                    std::fprintf(stderr, "round %d %-24s %8.3f s\n", round + 1, key.c_str(), run.seconds);
                    seconds[key].push_back(run.seconds);
                    if (run.peakKib > 0)
                        peak[std::string(load.name) + (tls ? " tls  " : " plain")] =
                            std::max(peak[std::string(load.name) + (tls ? " tls  " : " plain")], run.peakKib);
                }
            }
        }
    }

    std::printf("\n%-6s %-5s %-10s %10s %10s %12s %14s\n", "load", "mode", "tool", "median s",
                "msg/s", "time / ours", "daemon VmHWM");
    for (const Load& load : loads) {
        for (bool tls : {false, true}) {
            std::string prefix = std::string(load.name) + (tls ? " tls  " : " plain");
            double ours = bench::Median(seconds[prefix + " corvane"]);
            for (const auto& tool : tools) {
                double m = bench::Median(seconds[prefix + " " + tool->Name()]);
                std::string mem = std::string(tool->Name()) == "corvane"
                                      ? std::to_string(peak[prefix]) + " KiB" : "";
                std::printf("%-6s %-5s %-10s %10.3f %10.1f %12.2f %14s\n", load.name,
                            tls ? "tls" : "plain", tool->Name(), m, m > 0 ? load.messages / m : 0,
                            ours > 0 ? m / ours : 0, mem.c_str());
            }
            double mpop = bench::Median(seconds[prefix + " mpop"]);
            if (mpop > 0)
                std::printf("%-6s %-5s ours / mpop = %.2f\n", load.name, tls ? "tls" : "plain", ours / mpop);
        }
    }
    if (!failed && std::getenv("BENCH_KEEP") == nullptr)
        std::filesystem::remove_all(paths.scratch);  // kept on failure for its logs
    else
        std::fprintf(stderr, "bench: logs kept in %s\n", paths.scratch.c_str());
    return failed ? 1 : 0;
}
