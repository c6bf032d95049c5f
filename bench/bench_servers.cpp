// Servers without PIPELINING: 5000 small messages (BENCH_SERVERS_COUNT)
// fetched by us (mailcheck and the daemon) and by mpop (`auth user`) from
// popa3d, solid-pop3d, Courier, Cyrus and mailutils (unpacked by tools/foreign-servers.sh,
// run by the fixture), beside the same check against Dovecot, which pipelines; plain
// POP3 on loopback. Every run is checked message by message. Prints one row
// a server for the table in README, then the goal: popa3d within 3 times
// Dovecot for us. BENCH_SERVERS_MPOP=0 leaves mpop out where it crawls
// (popa3d, solid-pop3d: 44 ms a message); BENCH_SERVERS names the servers
// to run (all where unset).
#include "BenchTools.h"
#include "Messages.h"

#include <mail/MailSettings.h>

#include <DovecotFixture.h>
#include <ForeignServer.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

struct Row {
    std::string server;
    std::string version;
    double ours = -1;  // seconds; -1: not run or failed
    double mpop = -1;
};

// What each server offers, as tests/platform/mail/pop3 (InteropTest,
// SignInDovecotTest) check it: the table's other columns.
struct Offer {
    const char* server;
    const char* tls;
    const char* ways;
    const char* autoChoice;
};
constexpr Offer kOffers[] = {
    {"Dovecot", "STLS, implicit",
     "SCRAM-SHA-256, SCRAM-SHA-1, CRAM-MD5, PLAIN, LOGIN, APOP, USER (as configured)", "SCRAM-SHA-256"},
    {"courier-pop", "STLS, implicit",
     "USER, PLAIN, LOGIN, CRAM-MD5 (CRAM-SHA1, CRAM-SHA256: not in GNU SASL)", "CRAM-MD5"},
    {"popa3d", "none", "USER (no CAPA)", "USER"},
    {"solid-pop3d", "none", "USER, APOP (no CAPA)", "APOP (refused without a pop_auth secret)"},
    {"cyrus-pop3d", "STLS, implicit",
     "USER, SCRAM-SHA-256(-PLUS), SCRAM-SHA-1(-PLUS), CRAM-MD5, PLAIN, LOGIN (DIGEST-MD5, NTLM, "
     "SCRAM-SHA-224/384/512: "
     "not ours)",
     "SCRAM-SHA-256-PLUS under TLS (tls-unique), SCRAM-SHA-256 without"},
    {"mailutils-pop3d", "STLS, implicit", "USER, APOP (no SASL)",
     "APOP (refused without an APOP database); USER after STLS"},
};

// Headers each server adds to what it serves.
std::vector<std::string> AddedHeaders(const std::string& server)
{
    if (server == "cyrus-pop3d")
        return {"Return-Path", "Received", "X-Cyrus-Session-Id", "X-Sieve", "Date"};
    if (server == "mailutils-pop3d")
        return {"X-UIDL"};
    return {};
}

const Offer* OfferOf(const std::string& server)
{
    for (const Offer& offer : kOffers)
        if (server == offer.server)
            return &offer;
    return nullptr;
}

// One run of `tool` after `fill` put the mailbox in place; -1 on failure.
template <typename Fill, typename Left>
double Timed(bench::Tool& tool, const bench::Server& server, const bench::Load& load, Fill fill, Left left)
{
    fill();
    ::sync();
    bench::Run run = tool.Fetch(server, false, load);
    if (run.ok && left() != 0) {
        run.ok = false;
        run.error = "messages left on the server";
    }
    if (!run.ok) {
        std::fprintf(stderr, "bench: %s at %s: %s\n", tool.Name(), server.address.c_str(), run.error.c_str());
        return -1;
    }
    std::fprintf(stderr, "%-12s %-8s %8.2f s\n", server.user.c_str(), tool.Name(), run.seconds);
    return run.seconds;
}

bench::Tool* Named(std::vector<std::unique_ptr<bench::Tool>>& tools, const std::string& name)
{
    for (auto& tool : tools)
        if (name == tool->Name())
            return tool.get();
    return nullptr;
}

std::string Seconds(double s)
{
    if (s < 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", s);
    return text;
}

}  // namespace

int main()
{
    const bench::Load load{bench::EnvInt("BENCH_SERVERS_COUNT", 5000), 1024};
    const bool mpopSlow = bench::EnvInt("BENCH_SERVERS_MPOP", 1) != 0;
    const std::string scratch = bench::ScratchDir();
    const bench::Paths paths{scratch, BENCH_MAILCHECK, BENCH_MAIL_DAEMON, BENCH_MDA};
    std::vector<Row> rows;
    std::string error;
    {
        auto dovecot = fixture::Dovecot::Start(&error);
        if (!dovecot) {
            std::fprintf(stderr, "bench: dovecot: %s\n", error.c_str());
            return 1;
        }
        // No TLS port here: the settings name port 1, which nobody serves.
        // No TLS here: the settings' TLS port is 1, where nobody listens.
        bench::Server server{"127.0.0.1", dovecot->Pop3Port(), 1, dovecot->CaFile(), "dovecot", "bench-pw"};
        dovecot->AddUser(server.user, server.password);
        auto tools = bench::MakeTools(paths, server);
        auto fill = [&] {
            dovecot->ResetMailbox(server.user);
            for (int i = 0; i < load.count; ++i)
                dovecot->PutMessage(server.user, bench::MakeMessage(i, load.bytes));
        };
        auto left = [&] { return dovecot->MessageCount(server.user); };
        Row row{"Dovecot", "2.3.19.1"};
        row.ours = Timed(*Named(tools, "corvane"), server, load, fill, left);
        row.mpop = Timed(*Named(tools, "mpop"), server, load, fill, left);
        rows.push_back(row);
    }
    // BENCH_SERVERS=cyrus-pop3d,... runs those only, beside Dovecot.
    const char* only = std::getenv("BENCH_SERVERS");
    for (const fixture::ForeignKind& kind : fixture::ForeignKinds()) {
        if (only && *only && ("," + std::string(only) + ",").find("," + kind.name + ",") == std::string::npos)
            continue;
        auto foreign = fixture::ForeignServer::Start(kind, &error);
        if (!foreign) {
            std::fprintf(stderr, "bench: %s: %s\n", kind.name.c_str(), error.c_str());
            rows.push_back(Row{kind.name, "not run"});
            continue;
        }
        bench::Server server{"127.0.0.1",
                             foreign->Port(),
                             1,
                             "/etc/ssl/certs/ca-certificates.crt",
                             fixture::ForeignServer::kUser,
                             fixture::ForeignServer::kPassword};
        auto tools = bench::MakeTools(paths, server);
        // solid-pop3d's greeting offers APOP, which it cannot check against
        // a PAM password: USER/PASS everywhere, as for mpop.
        std::ofstream(mail::DaemonSettingsPath(), std::ios::app) << "auth = user\n";
        const bool quoted = !kind.maildir && !kind.lmtp && kind.name != "mailutils-pop3d";
        bench::ExpectMboxChanges({quoted, kind.name == "solid-pop3d", AddedHeaders(kind.name)});
        std::vector<std::string> messages;
        for (int i = 0; i < load.count; ++i)
            messages.push_back(bench::MakeMessage(i, load.bytes));
        auto fill = [&] { foreign->SetMailbox(messages); };
        // Courier removes the files after its answer to QUIT.
        auto left = [&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!foreign->Mailbox().empty() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return foreign->Mailbox().empty() ? size_t{0} : size_t{1};
        };
        Row row{kind.name, foreign->Version()};
        row.ours = Timed(*Named(tools, "corvane"), server, load, fill, left);
        if (mpopSlow)
            row.mpop = Timed(*Named(tools, "mpop"), server, load, fill, left);
        rows.push_back(row);
    }
    std::printf(
        "| Server | Version | TLS | Ways to sign in | `auth = auto` takes | %d messages: corvane | mpop |\n"
        "|---|---|---|---|---|---|---|\n",
        load.count);
    for (const Row& r : rows) {
        const Offer* offer = OfferOf(r.server);
        std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", r.server.c_str(), r.version.c_str(),
                    offer ? offer->tls : "?", offer ? offer->ways : "?", offer ? offer->autoChoice : "?",
                    Seconds(r.ours).c_str(), Seconds(r.mpop).c_str());
    }
    const double dovecot = rows[0].ours;
    double popa3d = -1;
    for (const Row& r : rows)
        if (r.server == "popa3d")
            popa3d = r.ours;
    const bool met = dovecot > 0 && popa3d > 0 && popa3d <= 3 * dovecot;
    std::printf("goal: popa3d within 3x Dovecot for corvane: %s (%.1fx)\n", met ? "met" : "missed",
                dovecot > 0 && popa3d > 0 ? popa3d / dovecot : 0.0);
    return met ? 0 : 1;
}
