// What signing in costs a check, against a private Dovecot that offers every
// way, in one run:
//
//   1. the fetch alone (the POP3 client in this process), an empty mailbox,
//      each way's median and its ratio to USER/PASS;
//   2. whole checks as a user makes them: `mailcheck` through the kit and
//      the real mail daemon, beside mpop signing in the same way, each
//      through a relay that counts the round trips; the ratio ours/mpop,
//      and the time and round trips each way adds to a USER/PASS check;
//   3. OAuth 2.0 through the daemon: a silent check, one that refreshes its
//      token first, and the first sign-in through a (test) browser;
//   4. a token that the server refuses (in this process): the fetch that
//      reads the refusal, refreshes and signs in again, with the error
//      challenge answered as RFC 7628 says or with "*", turn about.
//
// BENCH_ROUNDS overrides the checks per way (default 30).
#include "BenchTools.h"
#include "TurnCounter.h"

#include <mail/MailSettings.h>
#include <mail/oauth/TokenKeeper.h>
#include <mail/pop3/Fetch.h>
#include <mail/pop3/OAuthSasl.h>

#include <DovecotFixture.h>
#include <Scoped.h>
#include <TestAuthServer.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The limit for one mailcheck or mpop process, not for a whole round of them.
constexpr std::chrono::seconds kCheckTimeout{120};

// Keeps nothing and accepts everything, so that a fetch in this process is timed without any
// storage work. Known answers false for whatever it is asked, so no message would be passed over
// as fetched before.
class NullSink : public mail::pop3::MailSink {
public:
    bool Known(std::string_view, int64_t) override { return false; }
    posix::Result<> Begin(std::string_view, int64_t) override { return {}; }
    posix::Result<> Write(const char*, size_t) override { return {}; }
    posix::Result<> End() override { return {}; }
    void Abort() override {}
    posix::Result<> BeginCommit() override
    {
        ++begun_;
        return {};
    }
    // Reports the number of commits begun so far, whatever the argument: with nothing to write to
    // a disk, there is nothing to wait for.
    Durability Durable(bool) override { return Durability{begun_, false, {}}; }

private:
    int begun_ = 0;
};

// One failed run gives -1 for the whole series, so a median never rests on fewer runs than were
// asked for. The clock spans only the call of once.
double MedianMs(int rounds, const std::function<bool()>& once)
{
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        Clock::time_point start = Clock::now();
        if (!once())
            return -1;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return bench::Median(ms);
}

// Points a fetch straight at Dovecot's implicit TLS port, with the fixture's own CA file to check
// the certificate against. Only the way of signing in differs between callers.
mail::pop3::ServerSettings To(const fixture::Dovecot& server, mail::pop3::AuthSettings auth)
{
    mail::pop3::ServerSettings s;
    s.host = server.Address();
    s.port = server.Pop3sPort();
    s.tls = mail::pop3::TlsMode::Implicit;
    s.caFile = server.CaFile();
    s.auth = std::move(auth);
    return s;
}

// One way of signing in, spelled for the three clients measured: the fetch in this process, the
// daemon's settings file and mpop's command line. The spellings in a row must mean the same way,
// or the ratios compare unlike things.
struct Way {
    const char* name;
    mail::pop3::AuthSettings auth;
    const char* setting;  // the daemon's auth
    const char* mpop;     // mpop's --auth
};

// USER/PASS has to stay first: both FetchLevel and DaemonLevel take the first row as the base that
// the others are set against.
const Way kWays[] = {
    {"USER/PASS", {mail::pop3::AuthKind::User, ""}, "user", "user"},
    {"APOP", {mail::pop3::AuthKind::Apop, ""}, "apop", "apop"},
    {"PLAIN", {mail::pop3::AuthKind::Mechanism, "PLAIN"}, "plain", "plain"},
    {"LOGIN", {mail::pop3::AuthKind::Mechanism, "LOGIN"}, "login", "login"},
    {"CRAM-MD5", {mail::pop3::AuthKind::Mechanism, "CRAM-MD5"}, "cram-md5", "cram-md5"},
    {"SCRAM-SHA-1", {mail::pop3::AuthKind::Mechanism, "SCRAM-SHA-1"}, "scram-sha-1", "scram-sha-1"},
    {"SCRAM-SHA-256", {mail::pop3::AuthKind::Mechanism, "SCRAM-SHA-256"}, "scram-sha-256", "scram-sha-256"}};

// The fetch alone, in this process.
void FetchLevel(const fixture::Dovecot& server, int rounds)
{
    NullSink sink;
    std::printf("1. the fetch alone: empty mailbox over implicit TLS, median of %d fetches\n", rounds);
    std::printf("%-22s %9s %9s\n", "way", "ms", "x USER");
    double base = 0;
    for (const Way& way : kWays) {
        double ms = MedianMs(rounds, [&] {
            return mail::pop3::Fetch(To(server, way.auth), {"alice", "pw-alice"}, {}, sink).status ==
                   mail::pop3::FetchStatus::Ok;
        });
        // Still 0 only in the first pass, so the first way becomes the base and prints 1.00. With
        // a base of 10 ms, a way that takes 12 ms prints 1.20.
        if (base == 0)
            base = ms;
        std::printf("%-22s %9.2f %9.2f\n", way.name, ms, ms / base);
    }
}

// A whole check as mailcheck makes it, or mpop's; its time and round trips.
struct Check {
    // Negative means no figure; Figure prints a dash for it.
    double ms = -1;
    double turns = -1;
};

// Times each run and counts its round trips together, then takes the two medians separately, so
// they need not come from the same run. A failed run discards the series and returns a Check of -1
// in both fields.
Check Timed(int rounds, bench::TurnCounter& relay, const std::function<bool()>& once)
{
    std::vector<double> ms, turns;
    for (int i = 0; i < rounds; ++i) {
        (void)relay.TakeTurns();  // resets the count
        Clock::time_point start = Clock::now();
        if (!once())
            return {};
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // Taking the count also clears it, so this is the number for this run alone.
        turns.push_back(relay.TakeTurns());
    }
    return Check{bench::Median(ms), bench::Median(turns)};
}

// Runs the real mail daemon over a scratch directory and drives mailcheck and mpop against the
// relay, both as alice. It keeps references to the two servers, which therefore have to outlive
// it. Settings decides how the next Mailcheck signs in; Mpop is told directly by its argument.
class Daemon {
public:
    Daemon(const std::string& scratch, const testsupport::TestAuthServer& auth,
           const fixture::Dovecot& server, uint16_t relayPort)
        : scratch_(scratch), auth_(auth), server_(server), host_("127.0.0.1:" + std::to_string(relayPort))
    {
        ::setenv("BEOS_ROOT", (scratch + "/root").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (scratch + "/run").c_str(), 1);
        // The directories, the environment and a first settings file are all in place before the
        // daemon starts, which is the last step, since the daemon gets its environment at its
        // start.
        fs::create_directories(scratch + "/run");
        fs::create_directories(mail::MailSettingsDir());
        Settings("user", 60);
        // The test browser reads these from the daemon's environment.
        ::setenv("CORVANE_TEST_BROWSER_CA", auth.CaFile().c_str(), 1);
        ::setenv("CORVANE_TEST_BROWSER_MODE", "approve", 1);
        pid_ = bench::StartMailDaemon(bench::Paths{scratch, BENCH_MAILCHECK, BENCH_MAIL_DAEMON, ""},
                                      scratch + "/daemon.log");
    }
    ~Daemon()
    {
        if (pid_ > 0)
            (void)bench::StopMailDaemon(pid_);  // best effort at the end
    }
    // To be asked before anything else is called: the constructor does not report a failed start
    // in any other way.
    bool Up() const { return pid_ > 0; }
    const std::string& Host() const { return host_; }

    // The daemon reads its settings afresh for each check.
    void Settings(const std::string& auth, int signInSeconds) const
    {
        const mail::oauth::Endpoints e = auth_.Endpoints();
        // Replaces the whole file, so nothing of the previous way remains, and the stream closes
        // at the end of the statement, before a check can read it. The oauth lines are written
        // only for "oauth2". The section is named after host_, which is also what Mailcheck passes
        // as the host.
        std::ofstream(mail::DaemonSettingsPath())
            << "[daemon]\nautostart = no\nsign_in_timeout_seconds = " << signInSeconds << "\n[host " << host_
            << "]\ntls = implicit\nca_file = " << server_.CaFile() << "\nauth = " << auth << "\n"
            << (auth != "oauth2" ? ""
                                 : "oauth_provider = custom\noauth_client_id = " +
                                       std::string(testsupport::TestAuthServer::kClientId) +
                                       "\noauth_authorization_endpoint = " + e.authorization +
                                       "\noauth_token_endpoint = " + e.token + "\noauth_scope = " + e.scope +
                                       "\noauth_ca_file = " + auth_.CaFile() + "\n");
    }
    // The password goes in on stdin for each way, OAuth included. The log is removed first, so
    // what is printed after a failure belongs to this run.
    bool Mailcheck() const
    {
        const std::string log = scratch_ + "/mailcheck.log";
        fs::remove(log);
        if (bench::RunProcess({BENCH_MAILCHECK, "alice", host_}, "pw-alice\n", log, kCheckTimeout) == 0)
            return true;
        std::ifstream in(log);
        std::fprintf(stderr, "mailcheck: %s\n", std::string(std::istreambuf_iterator<char>(in), {}).c_str());
        return false;
    }
    // mpop signing in the same way, with the password or token on its stdin.
    bool Mpop(const char* auth, const std::string& secret) const
    {
        const std::string out = scratch_ + "/mpop-out";
        // The three directories that make up a maildir, made in advance for the delivery named
        // below. Existing ones are left as they are, so later rounds pass through without an
        // error.
        for (const char* sub : {"/tmp", "/new", "/cur"})
            fs::create_directories(out + sub);
        std::ofstream(scratch_ + "/mpoprc") << "# everything is on the command line\n";
        // Replaces the mode that the umask gave the new file, leaving it readable and writable by
        // its owner only.
        fs::permissions(scratch_ + "/mpoprc", fs::perms::owner_read | fs::perms::owner_write);
        const std::string port = host_.substr(host_.find(':') + 1);
        const std::string log = scratch_ + "/mpop.log";
        fs::remove(log);
        // "cat" as the password command copies mpop's stdin, which keeps the password or token off
        // the command line. Keeping is off and so is the restriction to new mail, so no earlier
        // run changes what this one fetches.
        if (bench::RunProcess({"mpop", "--file=" + scratch_ + "/mpoprc", "--quiet", "--host=127.0.0.1",
                               "--port=" + port, std::string("--auth=") + auth, "--user=alice",
                               "--passwordeval=cat", "--delivery=maildir," + out, "--keep=off",
                               "--only-new=off", "--uidls-file=" + scratch_ + "/mpop-uidls", "--tls=on",
                               "--tls-starttls=off", "--tls-trust-file=" + server_.CaFile()},
                              secret + "\n", log, kCheckTimeout) == 0)
            return true;
        std::ifstream in(log);
        std::fprintf(stderr, "mpop --auth=%s: %s\n", auth,
                     std::string(std::istreambuf_iterator<char>(in), {}).c_str());
        return false;
    }
    // The access token the daemon keeps for alice.
    std::string AccessToken() const
    {
        std::ifstream in(mail::MailSettingsDir() + "/oauth_tokens");
        // Parsing without exceptions: a missing or broken file gives a value that is not an array,
        // and the result is an empty string. Only the first entry is read, which is enough because
        // DaemonLevel clears the file and then signs in one user.
        nlohmann::json all = nlohmann::json::parse(in, nullptr, false);
        if (!all.is_array() || all.empty() || !all[0].contains("access_token"))
            return {};
        return all[0]["access_token"].get<std::string>();
    }

    // The stored tokens stand a second before the end of their hour.
    bool AgeToken() const
    {
        const std::string path = mail::MailSettingsDir() + "/oauth_tokens";
        std::ifstream in(path);
        nlohmann::json all = nlohmann::json::parse(in, nullptr, false);
        // A false here also stops the caller's series, because AgeToken and Mailcheck are joined
        // with &&.
        if (!all.is_array())
            return false;
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        // Moves both times together, so the token still appears to have been issued for 3600
        // seconds. At time 10000 it expires at 10001 and was issued at 6401. The other fields
        // stay, since the refresh needs what is stored beside the access token.
        for (auto& entry : all) {
            entry["access_expires"] = now + 1;
            entry["access_issued"] = now + 1 - 3600;
        }
        std::ofstream(path, std::ios::trunc) << all.dump();
        return true;
    }

private:
    // Holds the settings root, the runtime directory and the logs, and the maildir that mpop
    // fills.
    std::string scratch_;
    const testsupport::TestAuthServer& auth_;
    const fixture::Dovecot& server_;
    // Address and port of the relay, not of Dovecot: connecting to Dovecot directly would leave
    // the round trips uncounted.
    std::string host_;
    // Stays at or below zero when the start failed, and the destructor then stops nothing.
    pid_t pid_ = -1;
};

// A figure, or "-" where there is none (mpop has no such way, or it failed).
std::string Figure(double value, int width, int decimals, bool known = true)
{
    // Both branches pad to the same width, so columns stay aligned when a figure is absent: 12.5
    // with width 9 and two decimals gives four spaces and "12.50".
    char text[32];
    if (known && value >= 0)
        std::snprintf(text, sizeof text, "%*.*f", width, decimals, value);
    else
        std::snprintf(text, sizeof text, "%*s", width, "-");
    return text;
}

void Row(const char* name, const Check& ours, const Check& mpop, const Check& base)
{
    // A failed or absent mpop run has -1 here, which turns its time, its trips and the ratio into
    // dashes. With ours at 30 ms and 8 trips, mpop at 40 ms and a base of 24 ms and 6 trips, the
    // row shows a ratio of 0.75, 6.00 ms more and +2 trips.
    const bool peer = mpop.ms > 0;
    std::printf("%-22s %s %s %s %s %s %9.2f %+6.0f\n", name, Figure(ours.ms, 9, 2).c_str(),
                Figure(ours.turns, 6, 0).c_str(), Figure(mpop.ms, 9, 2, peer).c_str(),
                Figure(mpop.turns, 6, 0, peer).c_str(), Figure(peer ? ours.ms / mpop.ms : -1, 9, 2).c_str(),
                ours.ms - base.ms, ours.turns - base.turns);
}

// Measures the password ways first, because their first row is the base for the OAuth rows too.
// The OAuth series then build on each other through the daemon's token file, so their order
// matters.
void DaemonLevel(const Daemon& daemon, bench::TurnCounter& relay, int rounds)
{
    std::printf("\n2. whole checks through the kit and the mail daemon (mailcheck), beside mpop;\n"
                "   median of %d, round trips through a counting relay (the TLS handshake's included)\n",
                rounds);
    std::printf("%-22s %9s %6s %9s %6s %9s %9s %6s\n", "way", "ours ms", "trips", "mpop ms", "trips",
                "x mpop", "+ms USER", "+trips");
    Check base;
    for (const Way& way : kWays) {
        // Written once for each way, before its series, since the settings stay the same from
        // round to round.
        daemon.Settings(way.setting, 60);
        Check ours = Timed(rounds, relay, [&] { return daemon.Mailcheck(); });
        Check mpop = Timed(rounds, relay, [&] { return daemon.Mpop(way.mpop, "pw-alice"); });
        // True only until a base is found: a default Check has a negative time, a measured one
        // does not.
        if (base.ms < 0)
            base = ours;
        Row(way.name, ours, mpop, base);
    }

    daemon.Settings("oauth2", 60);
    // Drops tokens left from before, so that the first OAuth check has to sign in through the
    // browser.
    fs::remove(mail::MailSettingsDir() + "/oauth_tokens");
    ::setenv("BROWSER", BENCH_TEST_BROWSER, 1);  // travels with each check to the daemon
    // 3. OAuth 2.0: every sign-in starts from an empty token store.
    Check first = Timed(std::max(1, rounds / 5), relay, [&] {
        // Removed again in each round: otherwise only the first would open the browser and the
        // rest would find a stored token. The removal falls within the timed span.
        fs::remove(mail::MailSettingsDir() + "/oauth_tokens");
        return daemon.Mailcheck();
    });
    // Relies on the token that the last browser sign-in left in the store, so this series has to
    // come after it.
    Check silent = Timed(rounds, relay, [&] { return daemon.Mailcheck(); });
    // Read only now, after the daemon's silent checks, so that mpop presents the token the daemon
    // itself has stored.
    const std::string token = daemon.AccessToken();
    Check mpopBearer = Timed(rounds, relay, [&] { return daemon.Mpop("oauthbearer", token); });
    Row("OAUTHBEARER, silent", silent, mpopBearer, base);
    (void)daemon.Mailcheck();  // warms up: not measured
    // The stored token at the end of its hour: every check refreshes first.
    Check refreshing = Timed(rounds, relay, [&] { return daemon.AgeToken() && daemon.Mailcheck(); });
    // An empty Check stands in for mpop, which has no counterpart to a refresh or a browser
    // sign-in here, so its columns show dashes.
    Row("OAUTHBEARER, refresh", refreshing, Check{}, base);
    Row("OAuth first sign-in", first, Check{}, base);
    std::printf("   (a refresh adds one HTTPS request to the token endpoint, the first sign-in the\n"
                "   browser's two and the redemption's; neither passes through the POP3 relay)\n");
}

// 4. The refused token's cost, by how the error challenge is answered.
void RefusedTokenLevel(const fixture::Dovecot& server, testsupport::TestAuthServer& auth,
                       const std::string& dir, int rounds, const char* dovecot)
{
    using mail::pop3::ErrorAnswer;
    // Remembered because the loop below switches the setting at every fetch; the last line of the
    // function puts it back.
    const ErrorAnswer chosen = mail::pop3::CurrentErrorAnswer();
    mail::oauth::OAuthConfig config;
    config.endpoints = auth.Endpoints();
    config.clientId = testsupport::TestAuthServer::kClientId;
    config.caFile = auth.CaFile();
    // The store takes over the directory's descriptor. Its file has a name of its own, apart from
    // the daemon's oauth_tokens, so neither side changes the other's tokens.
    mail::oauth::TokenStore store(posix::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                                  "bench_tokens");
    // The device flow needs no browser: the callback receives the code to be shown to a user and
    // approves it at the test server at once.
    mail::oauth::SignInOptions device;
    device.how = mail::oauth::Interaction::Device;
    device.timeout = std::chrono::seconds(30);
    device.deviceShown = [&](const mail::oauth::DeviceCode& code) { auth.ApproveDevice(code.userCode); };
    std::string detail;
    // This keeper is gone after the statement, but the tokens remain in the store, where the
    // keepers made in the loop look for them.
    if (mail::oauth::TokenKeeper(store, config, server.Address(), "alice").SignIn(device, &detail) !=
        mail::pop3::FetchStatus::Ok) {
        std::fprintf(stderr, "4. no sign-in: %s\n", detail.c_str());
        return;
    }
    std::printf("\n4. a token the server refuses (Dovecot: %s): refusal, refresh and the fetch\n"
                "   again, in this process; median of %d, the two answers taking turns\n",
                dovecot, rounds);
    std::printf("%-22s %12s %12s %9s\n", "mechanism", "RFC 7628 ms", "\"*\" ms", "x RFC");
    for (const char* mechanism : {"OAUTHBEARER", "XOAUTH2"}) {
        std::vector<double> ms[2];
        // Even passes answer as the RFC says, odd ones with "*". For 10 rounds that makes 20
        // fetches, 10 in each list, and a slow drift of the machine falls on both alike.
        for (int i = 0; i < 2 * rounds; ++i) {
            const ErrorAnswer answer = i % 2 == 0 ? ErrorAnswer::Rfc7628 : ErrorAnswer::Cancel;
            mail::pop3::SetErrorAnswer(answer);
            // Makes the server refuse the access token now in the store. It is repeated in each
            // pass because the fetch before has just refreshed the token, and it stays ahead of
            // the clock.
            auth.ExpireAccessTokens();
            // A new keeper for every fetch, so that what one pass hands to the next goes through
            // the store.
            mail::oauth::TokenKeeper keeper(store, config, server.Address(), "alice");
            NullSink sink;
            Clock::time_point start = Clock::now();
            // The password is empty, as the keeper supplies the token. The one call covers the
            // refusal, the refresh and the second sign-in, so its time is the whole cost that a
            // user would wait for.
            const mail::pop3::FetchResult result = mail::pop3::Fetch(
                To(server, {mail::pop3::AuthKind::Mechanism, mechanism}), {"alice", "", &keeper}, {}, sink);
            if (result.status != mail::pop3::FetchStatus::Ok) {
                std::fprintf(stderr, "4. %s: %s %s\n", mechanism, result.detail.c_str(),
                             result.serverText.c_str());
                return;
            }
            ms[i % 2].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        // The ratio is the cancelled answer over the RFC's: 40 ms against 50 ms prints 0.80,
        // meaning that "*" is the quicker one.
        const double rfc = bench::Median(ms[0]), cancel = bench::Median(ms[1]);
        std::printf("%-22s %12.1f %12.1f %9.2f\n", mechanism, rfc, cancel, cancel / rfc);
    }
    mail::pop3::SetErrorAnswer(chosen);
}

}  // namespace

int main()  // NOLINT(bugprone-exception-escape): a bench that throws should stop loudly
{
    // At least one round, so that zero or a negative number in the environment does not leave the
    // medians without a value.
    const int rounds = std::max(1, bench::EnvInt("BENCH_ROUNDS", 30));
    testsupport::ScratchDir dir("bench-signin");
    std::string error;
    // Has to run before Dovecot, whose options need this server's introspection URL to check
    // bearer tokens.
    auto auth = testsupport::TestAuthServer::Start(dir.Path(), &error);
    fixture::DovecotOptions options;
    options.listenAddress = "127.0.0.2";
    // Covers each mechanism in kWays as well as the two bearer ones that the OAuth parts use; a
    // way missing here would fail in its series.
    options.mechanisms = "plain login cram-md5 apop scram-sha-1 scram-sha-256 xoauth2 oauthbearer";
    if (auth)
        options.oauth2IntrospectionUrl = auth->IntrospectionUrl();
    // Not tried when the authorization server failed, so the message below prints whichever error
    // came first.
    auto server = auth ? fixture::Dovecot::Start(&error, options) : nullptr;
    if (!server) {
        std::fprintf(stderr, "cannot start the servers: %s\n", error.c_str());
        return 1;
    }
    server->AddUser("alice", "pw-alice");
    // The same name as Dovecot's user, since the tokens issued for this account are used to sign
    // in as alice.
    auth->SetAccount("alice");
    // Runs before the relay exists and connects to Dovecot directly, so these times hold no
    // relaying cost.
    FetchLevel(*server, rounds);

    // Sits in front of the implicit TLS port and passes the encrypted stream on, which is why the
    // handshake's round trips are counted as well.
    auto relay = bench::TurnCounter::Start(server->Address(), server->Pop3sPort());
    if (!relay) {
        std::fprintf(stderr, "cannot start the relay\n");
        return 1;
    }
    // Declared after the servers and the relay, so it is destroyed first and the daemon stops
    // while they are still there.
    Daemon daemon(dir.Path(), *auth, *server, relay->Port());
    if (!daemon.Up()) {
        std::fprintf(stderr, "the mail daemon did not start\n");
        return 1;
    }
    DaemonLevel(daemon, *relay, rounds);
    // Uses the first server directly, without relay or daemon. A third of the rounds, never fewer
    // than one: 30 gives 10 for each answer.
    RefusedTokenLevel(*server, *auth, dir.Path(), std::max(1, rounds / 3), "the fixture's, no failure delay");
    // Dovecot as it ships: a failed login is answered after two seconds.
    options.extraConfig += "auth_failure_delay = 2s\n";
    // Keeps all the other options, so the delay is the only setting in which the two servers
    // differ.
    auto shipped = fixture::Dovecot::Start(&error, options);
    if (!shipped) {
        std::fprintf(stderr, "cannot start the second server: %s\n", error.c_str());
        return 1;
    }
    // A fresh server knows no users, so alice is added again. The authorization server is the same
    // one and still has her account.
    shipped->AddUser("alice", "pw-alice");
    // Fewer rounds because each refusal waits: 30 gives 5, which with two answers and two
    // mechanisms is 20 fetches, or some 40 seconds of delay alone.
    RefusedTokenLevel(*shipped, *auth, dir.Path(), std::max(1, rounds / 6), "auth_failure_delay = 2s");
    return 0;
}
