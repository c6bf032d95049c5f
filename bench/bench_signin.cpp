// What signing in costs a check: an empty-mailbox fetch from a private
// Dovecot with each way of signing in, timed in one run and printed as the
// median and its ratio to USER/PASS; for OAuth 2.0 also a silent check, one
// that refreshes its token, and the first sign-in through a (test) browser.
//
// BENCH_ROUNDS overrides the fetches per way (default 30).
#include <mail/oauth/TokenKeeper.h>
#include <mail/pop3/Fetch.h>

#include <DovecotFixture.h>
#include <Scoped.h>
#include <TestAuthServer.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

class NullSink : public mail::MailSink {
public:
    bool Known(std::string_view, int64_t) override { return false; }
    bool Begin(std::string_view, int64_t) override { return true; }
    bool Write(const char*, size_t) override { return true; }
    bool End() override { return true; }
    void Abort() override {}
    bool Commit() override { return true; }
};

double MedianMs(int rounds, const std::function<bool()>& once)
{
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        Clock::time_point start = Clock::now();
        if (!once())
            return -1;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

mail::ServerSettings To(const fixture::Dovecot& server, mail::AuthSettings auth)
{
    mail::ServerSettings s;
    s.host = server.Address();
    s.port = server.Pop3sPort();
    s.tls = mail::TlsMode::Implicit;
    s.caFile = server.CaFile();
    s.auth = std::move(auth);
    return s;
}

}  // namespace

int main()
{
    const char* roundsText = getenv("BENCH_ROUNDS");
    const int rounds = roundsText ? std::max(1, atoi(roundsText)) : 30;
    testsupport::ScratchDir dir("bench-signin");
    std::string error;
    auto auth = testsupport::TestAuthServer::Start(dir.Path(), &error);
    fixture::DovecotOptions options;
    options.listenAddress = "127.0.0.2";
    options.mechanisms = "plain login cram-md5 apop scram-sha-1 scram-sha-256 xoauth2 oauthbearer";
    if (auth)
        options.oauth2IntrospectionUrl = auth->IntrospectionUrl();
    auto server = auth ? fixture::Dovecot::Start(&error, options) : nullptr;
    if (!server) {
        fprintf(stderr, "cannot start the servers: %s\n", error.c_str());
        return 1;
    }
    server->AddUser("alice", "pw-alice");
    NullSink sink;
    printf("sign-in cost, empty mailbox over implicit TLS, median of %d fetches\n", rounds);
    printf("%-22s %9s %9s\n", "way", "ms", "x USER");
    double base = 0;
    struct Way {
        const char* name;
        mail::AuthSettings auth;
    };
    const Way ways[] = {{"USER/PASS", {mail::AuthKind::User, ""}},
                        {"APOP", {mail::AuthKind::Apop, ""}},
                        {"PLAIN", {mail::AuthKind::Mechanism, "PLAIN"}},
                        {"LOGIN", {mail::AuthKind::Mechanism, "LOGIN"}},
                        {"CRAM-MD5", {mail::AuthKind::Mechanism, "CRAM-MD5"}},
                        {"SCRAM-SHA-1", {mail::AuthKind::Mechanism, "SCRAM-SHA-1"}},
                        {"SCRAM-SHA-256", {mail::AuthKind::Mechanism, "SCRAM-SHA-256"}}};
    for (const Way& way : ways) {
        double ms = MedianMs(rounds, [&] {
            return mail::Fetch(To(*server, way.auth), {"alice", "pw-alice"}, {}, sink).status == mail::FetchStatus::Ok;
        });
        if (base == 0)
            base = ms;
        printf("%-22s %9.2f %9.2f\n", way.name, ms, ms / base);
    }

    setenv("BROWSER", BENCH_TEST_BROWSER, 1);
    setenv("CORVANE_TEST_BROWSER_CA", auth->CaFile().c_str(), 1);
    mail::oauth::OAuthConfig config;
    config.endpoints = auth->Endpoints();
    config.clientId = testsupport::TestAuthServer::kClientId;
    config.caFile = auth->CaFile();
    mail::oauth::TokenStore store(posix::UniqueFd(::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    mail::oauth::SignInOptions browser;
    double first = MedianMs(std::max(1, rounds / 5), [&] {
        (void)store.Erase(server->Address(), "alice");
        mail::oauth::TokenKeeper keeper(store, config, server->Address(), "alice");
        std::string detail;
        return keeper.SignIn(browser, &detail) == mail::FetchStatus::Ok;
    });
    printf("%-22s %9.2f %9s\n", "OAuth first sign-in", first, "-");
    const mail::AuthSettings oauth{mail::AuthKind::OAuth2, ""};
    double silent = MedianMs(rounds, [&] {
        mail::oauth::TokenKeeper keeper(store, config, server->Address(), "alice");
        return mail::Fetch(To(*server, oauth), {"alice", "", &keeper}, {}, sink).status == mail::FetchStatus::Ok;
    });
    printf("%-22s %9.2f %9.2f\n", "OAUTHBEARER, silent", silent, silent / base);
    auth->SetAccessLifetime(std::chrono::seconds(60));  // every check refreshes first
    double refreshing = MedianMs(rounds, [&] {
        mail::oauth::TokenKeeper keeper(store, config, server->Address(), "alice");
        return mail::Fetch(To(*server, oauth), {"alice", "", &keeper}, {}, sink).status == mail::FetchStatus::Ok;
    });
    printf("%-22s %9.2f %9.2f\n", "OAUTHBEARER, refresh", refreshing, refreshing / base);
    auth->SetAccessLifetime(std::chrono::seconds(3600));
    double refused = MedianMs(rounds, [&] {
        auth->ExpireAccessTokens();  // refused once by the server, refreshed in the session
        mail::oauth::TokenKeeper keeper(store, config, server->Address(), "alice");
        return mail::Fetch(To(*server, oauth), {"alice", "", &keeper}, {}, sink).status == mail::FetchStatus::Ok;
    });
    printf("%-22s %9.2f %9.2f\n", "OAUTHBEARER, refused", refused, refused / base);
    server.reset();
    auth.reset();
    return 0;
}
