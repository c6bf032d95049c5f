// The OAuth client's parts on their own: PKCE, the token endpoint's answers,
// the loopback listener's handling of what reaches it, the token store.
#include <mail/oauth/HostConfig.h>
#include <mail/oauth/IdToken.h>
#include <mail/oauth/LoopbackRedirect.h>
#include <mail/oauth/Random.h>
#include <mail/oauth/SignInFlow.h>
#include <mail/oauth/TokenKeeper.h>
#include <mail/oauth/TokenStore.h>
#include <mail/pop3/Base64.h>

#include <Scoped.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace {

using mail::oauth::OAuthStatus;

// Covers the text forms a sign-in depends on: the challenge made from a verifier, the address the
// browser is sent to, and the decoding of a query. The first pair of strings is the RFC's own
// example.
TEST(OAuthClient, PkceMatchesRfc7636AndUrlsAreEncoded)
{
    EXPECT_EQ(mail::oauth::PkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk").ValueOr(""),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    auto a = mail::oauth::RandomToken(32);
    auto b = mail::oauth::RandomToken(32);
    ASSERT_TRUE(a && b);
    // 32 bytes are 256 bits; at six bits a character, unpadded, that takes 43 characters.
    EXPECT_EQ(a.Value().size(), 43u);
    EXPECT_NE(a.Value(), b.Value());

    // The values hold characters that would break a query: an ampersand in the client id, a space
    // in the scope. The last endpoint field is a ready-made parameter and is appended unescaped,
    // its equals sign intact.
    mail::oauth::OAuthConfig config;
    config.endpoints = {"https://id.example/auth", "", "", "mail offline", "access_type=offline"};
    config.clientId = "id&x";
    std::string url = mail::oauth::AuthorizationUrl(config, "http://127.0.0.1:5/", "st", "ch", "a b@c");
    // The comparison is of the whole string, so the order of parameters counts as well. Spaces
    // come out as %20 here, while FormDecode below also takes a plus sign for a space.
    EXPECT_EQ(
        url,
        "https://id.example/"
        "auth?response_type=code&client_id=id%26x&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2F"
        "&scope=mail%20offline&state=st&code_challenge=ch&code_challenge_method=S256&login_hint=a%20b%40c"
        "&access_type=offline");
    // The empty piece between the two ampersands is dropped, a name without an equals sign gets an
    // empty value, and the fields keep their order.
    auto fields = mail::oauth::FormDecode("code=a%2Fb+c&state=x&&flag");
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields.Value(), (std::vector<std::pair<std::string, std::string>>{
                                  {"code", "a/b c"}, {"state", "x"}, {"flag", ""}}));
    // A single bad escape fails the whole decoding rather than passing through as text: one has
    // digits that are not hex, the other ends too early.
    EXPECT_FALSE(mail::oauth::FormDecode("code=%zz"));
    EXPECT_FALSE(mail::oauth::FormDecode("code=%2"));
}

// Turns host settings into a client configuration for two named presets and for endpoints given by
// hand, then checks that incomplete or unknown settings give a failure.
TEST(OAuthClient, HostSettingsBecomeAClientOfThePresetOrTheCustomEndpoints)
{
    // Only the provider and the client's credentials are set, so the token endpoint and scope
    // checked below must come from the preset.
    mail::settings::OAuthSettings google;
    google.provider = "google";
    google.clientId = "id";
    google.clientSecret = "secret";
    auto config = mail::oauth::MakeOAuthConfig(google);
    ASSERT_TRUE(config) << config.Failure().Message();
    EXPECT_EQ(config.Value().endpoints.token, "https://oauth2.googleapis.com/token");
    EXPECT_EQ(config.Value().endpoints.scope, "https://mail.google.com/");
    EXPECT_EQ(config.Value().clientSecret, "secret");

    // The values are positional: provider, client id, secret, authorization, token and device
    // endpoints, scope, CA file. Reordering the struct's members would silently shift them, since
    // all of these are given as strings.
    mail::settings::OAuthSettings microsoft{
        "microsoft", "id", "", "", "", "", "https://outlook.office.com/POP.AccessAsUser.All", ""};
    config = mail::oauth::MakeOAuthConfig(microsoft);
    ASSERT_TRUE(config);
    EXPECT_EQ(config.Value().endpoints.scope, "https://outlook.office.com/POP.AccessAsUser.All");  // replaced
    EXPECT_NE(config.Value().endpoints.device.find("/devicecode"), std::string::npos);

    // The device endpoint is left empty and the configuration is still accepted.
    mail::settings::OAuthSettings custom{"custom",       "id", "",    "https://id/a",
                                         "https://id/t", "",   "pop", "/ca.pem"};
    config = mail::oauth::MakeOAuthConfig(custom);
    ASSERT_TRUE(config);
    EXPECT_EQ(config.Value().endpoints.authorization, "https://id/a");
    EXPECT_EQ(config.Value().caFile, "/ca.pem");
    // A preset brings a scope of its own, as the first case shows; a custom provider has none to
    // fall back on, so an empty one is an error.
    custom.scope.clear();
    EXPECT_FALSE(mail::oauth::MakeOAuthConfig(custom));
    EXPECT_FALSE(
        mail::oauth::MakeOAuthConfig(mail::settings::OAuthSettings{"yahoo", "id", "", "", "", "", "", ""}));
}

// Feeds ReadTokenAnswer an HTTP status and a body, with no network involved, and checks the
// outcome. For good answers it also checks the token and the times worked out from its lifetime.
TEST(OAuthClient, TokenAnswersAreReadStrictly)
{
    struct Case {
        const char* name;
        long http;
        const char* body;
        OAuthStatus want;
    };
    // The cases fix several rules. The token type is compared without regard to case, and a
    // lifetime may be a number or a string of digits. An error in the body decides the outcome
    // even under HTTP 200. The control character in one token is written as a JSON escape, so it
    // appears only once the body is parsed, and the check has to look at the decoded value.
    const Case cases[] = {
        {"good", 200, R"({"access_token":"at","token_type":"Bearer","expires_in":3599,"refresh_token":"rt"})",
         OAuthStatus::Ok},
        {"lifetime as text", 200, R"({"access_token":"at","token_type":"bearer","expires_in":"3599"})",
         OAuthStatus::Ok},
        {"revoked", 400, R"({"error":"invalid_grant","error_description":"Token has been revoked."})",
         OAuthStatus::InvalidGrant},
        {"pending", 400, R"({"error":"authorization_pending"})", OAuthStatus::Pending},
        {"slow down", 400, R"({"error":"slow_down"})", OAuthStatus::SlowDown},
        {"denied", 400, R"({"error":"access_denied"})", OAuthStatus::Denied},
        {"bad client", 401, R"({"error":"invalid_client"})", OAuthStatus::Failed},
        {"not JSON", 502, "<html>bad gateway</html>", OAuthStatus::Failed},
        {"not bearer", 200, R"({"access_token":"at","token_type":"mac"})", OAuthStatus::Failed},
        {"token with SOH", 200, "{\"access_token\":\"a\\u0001t\",\"token_type\":\"Bearer\"}",
         OAuthStatus::Failed},
        {"token with space", 200, R"({"access_token":"a t","token_type":"Bearer"})", OAuthStatus::Failed},
        {"no token", 200, R"({"token_type":"Bearer"})", OAuthStatus::Failed},
        {"200 with error", 200, R"({"error":"invalid_grant"})", OAuthStatus::InvalidGrant},
    };
    for (const Case& c : cases) {
        mail::oauth::TokenReply reply = mail::oauth::ReadTokenAnswer(c.http, c.body);
        EXPECT_EQ(reply.status, c.want) << c.name;
        if (c.want == OAuthStatus::Ok) {
            EXPECT_EQ(reply.tokens.accessToken.View(), "at") << c.name;
            // The clock has moved on since the answer was read, so what is left is at most 3599
            // seconds; the lower bound leaves a slow machine 99 seconds. Both good answers carry
            // the same lifetime, so one pair of bounds serves them.
            auto left = reply.tokens.expiresAt - std::chrono::system_clock::now();
            EXPECT_GT(left, std::chrono::seconds(3500)) << c.name;
            EXPECT_LE(left, std::chrono::seconds(3599)) << c.name;
            // Exact, unlike the bounds above: expiry has to be counted from the very time stored
            // as the issue time, not from a second reading of the clock.
            EXPECT_EQ(reply.tokens.expiresAt - reply.tokens.issuedAt, std::chrono::seconds(3599)) << c.name;
        }
    }
}

// Checks two steps in a row: the names read out of an ID token, then whether those names fit the
// account being set up.
TEST(OAuthClient, AnIdTokenBindsTheSignInToTheAccount)
{
    struct Case {
        const char* name;
        const char* idToken;
        std::vector<std::string> identities;
        // An empty text means no objection; otherwise it is the whole message for the user.
        const char* wrongFor;  // WrongAccount for alice@example.org
    };
    // The first case matches although the letters differ in case. The last two yield no identities
    // at all, and an empty list raises no objection: only a token that names somebody else does.
    const Case cases[] = {
        {"email and preferred_username",
         "eyJhbGciOiJSUzI1NiJ9."
         "eyJlbWFpbCI6ICJBbGljZUBFeGFtcGxlLm9yZyIsICJwcmVmZXJyZWRfdXNlcm5hbWUiOiAiYWxpY2UifQ.sig",
         {"Alice@Example.org", "alice"},
         ""},
        {"upn of another account",
         "e30.eyJ1cG4iOiAiYm9iQGV4YW1wbGUub3JnIn0.",
         {"bob@example.org"},
         "signed in as bob@example.org, not alice@example.org: sign in again with alice@example.org"},
        {"payload not JSON", "e30.bm90IGpzb24.", {}, ""},
        {"not a JWT", "opaque", {}, ""},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> identities = mail::oauth::IdTokenIdentities(c.idToken);
        EXPECT_EQ(identities, c.identities) << c.name;
        // Takes the list just read rather than the expected one, so the two functions are tested
        // together.
        EXPECT_EQ(mail::oauth::WrongAccount(identities, "alice@example.org"), c.wrongFor) << c.name;
    }
}

// Sends `request` to the listener and returns the first line of its answer.
std::string Visit(const std::string& uri, const std::string& request)
{
    // Any failure on the way, be it connecting, sending or waiting, ends in an empty string, which
    // callers can tell from every real status line.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(uri.substr(uri.rfind(':') + 1))));
    std::string answer;
    // Bounds the wait for an answer, so a listener that stays silent costs ten seconds instead of
    // hanging the test.
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // MSG_NOSIGNAL makes sending to a connection already closed return an error; without it
    // SIGPIPE would end the whole test program.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[512];
        // One read is made, so the status line has to arrive in the first piece; the rest of the
        // answer is not needed.
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0)
            answer.assign(buffer, static_cast<size_t>(n));
    }
    close(fd);
    // Without a line end, find gives npos and substr then returns everything received.
    return answer.substr(0, answer.find("\r\n"));
}

// Plays the browser against a real listener: each case sends its requests one after another while
// a second thread waits for the redirect, then compares the outcome, the code and the status
// lines.
TEST(OAuthClient, TheRedirectListenerTakesOnlyItsOwnState)
{
    struct Case {
        const char* name;
        std::vector<std::string> requests;  // in order; the last one ends the wait
        OAuthStatus want;
        const char* code;
    };
    // State "s1" is the one being waited for. Requests that don't carry it, or can't be parsed,
    // must leave the wait running, so a list without a valid one ends in TimedOut. The code is
    // decoded on the way: "c%2F1" arrives as "c/1". The order of the parameters does not matter.
    const Case cases[] = {
        {"favicon, then the redirect",
         {"GET /favicon.ico HTTP/1.1\r\n\r\n", "GET /?state=s1&code=c%2F1 HTTP/1.1\r\nHost: x\r\n\r\n"},
         OAuthStatus::Ok,
         "c/1"},
        // Anyone on the machine can reach the port: a forged or stale answer
        // is refused, and the browser's own still comes through.
        {"another state, then the redirect",
         {"GET /?state=forged&code=evil HTTP/1.1\r\n\r\n", "GET /?%zz HTTP/1.1\r\n\r\n",
          "GET /?state=s1&code=good HTTP/1.1\r\n\r\n"},
         OAuthStatus::Ok,
         "good"},
        {"only another state", {"GET /?state=forged&code=evil HTTP/1.1\r\n\r\n"}, OAuthStatus::TimedOut, ""},
        {"denied", {"GET /?state=s1&error=access_denied HTTP/1.1\r\n\r\n"}, OAuthStatus::Denied, ""},
        {"junk, then the redirect",
         {"HELLO\r\n\r\n", "GET /?code=c&state=s1 HTTP/1.1\r\n\r\n"},
         OAuthStatus::Ok,
         "c"},
        {"too long a head, then nothing", {"GET /?" + std::string(20000, 'a')}, OAuthStatus::TimedOut, ""},
    };
    for (const Case& c : cases) {
        mail::oauth::LoopbackRedirect redirect;
        // Has to come before RedirectUri, whose port is read by Visit, and before any visit: once
        // the socket listens, a connection can queue even if Wait has not started yet.
        ASSERT_TRUE(redirect.Listen());
        const std::string uri = redirect.RedirectUri();
        // Wait blocks, so it needs a thread of its own. The cases that expect TimedOut use up the
        // full three seconds.
        auto waited = std::async(std::launch::async, [&] {
            return redirect.Wait("s1", posix::Deadline::In(std::chrono::milliseconds(3000)));
        });
        std::vector<std::string> answers;
        for (const std::string& request : c.requests)
            answers.push_back(Visit(uri, request));
        // Joins the waiting thread before `redirect`, which it holds by reference, goes out of
        // scope.
        mail::oauth::RedirectResult result = waited.get();
        EXPECT_EQ(result.status, c.want) << c.name;
        EXPECT_EQ(result.code.View(), c.code) << c.name;
        // The visit that completes the sign-in must be told of success; earlier answers are not
        // compared here.
        if (c.want == OAuthStatus::Ok) {
            EXPECT_EQ(answers.back(), "HTTP/1.1 200 OK") << c.name;
        }
        // Applies to the two cases that open with a forged state: the sender gets a definite
        // refusal, whether or not the true redirect follows.
        if (std::string(c.requests.front()).find("forged") != std::string::npos) {
            EXPECT_EQ(answers.front(), "HTTP/1.1 400 Bad Request") << c.name;
        }
    }
}

// The review's repro: another local user read the state (and port) in the
// browser's command line in /proc and races a code of their own account
// in before the browser's redirect. Their connection is not heard at all.
TEST(OAuthClient, TheRedirectOfAnotherLocalUserIsRefusedWhateverItsState)
{
    // Only root can switch the child process to another uid.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the other user (uid 65534)";
    mail::oauth::LoopbackRedirect redirect;
    ASSERT_TRUE(redirect.Listen());
    const std::string uri = redirect.RedirectUri();
    auto waited = std::async(std::launch::async, [&] {
        return redirect.Wait("s1", posix::Deadline::In(std::chrono::milliseconds(20000)));
    });
    // Built before the fork so that the child need not allocate. Being an array, it has a known
    // size, and `sizeof forged - 1` leaves out the closing NUL.
    const char forged[] = "GET /?state=s1&code=attackers HTTP/1.1\r\n\r\n";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(uri.substr(uri.rfind(':') + 1))));
    // Plain system calls only in the child of a threaded test.
    const pid_t attacker = fork();
    if (attacker == 0) {
        // The order matters: supplementary groups and gid go first, because once the uid is no
        // longer root's the process may not change them.
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        char answer[16] = {};
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            send(fd, forged, sizeof forged - 1, MSG_NOSIGNAL) < 0)
            _exit(3);
        // Exit status 1 means the listener answered 200; a closed connection or any other answer
        // gives 0. The buffer is zeroed and one byte longer than the read, so strstr finds an end.
        // Statuses 2 and 3 above mark a failed change of user and a failed connection, and they
        // fail the test too.
        _exit(recv(fd, answer, sizeof answer - 1, 0) > 0 && std::strstr(answer, " 200") != nullptr ? 1 : 0);
    }
    ASSERT_GT(attacker, 0);
    int status = -1;
    // Waiting here makes the order certain: the other user's request is over before the genuine
    // one is sent.
    ASSERT_EQ(waitpid(attacker, &status, 0), attacker);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the listener took the other user's code";
    // Same state, same listener, but from the test's own user. That it is accepted shows the
    // earlier refusal turned on who connected.
    EXPECT_EQ(Visit(uri, "GET /?state=s1&code=mine HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK");
    mail::oauth::RedirectResult result = waited.get();
    EXPECT_EQ(result.status, OAuthStatus::Ok) << result.detail;
    EXPECT_EQ(result.code.View(), "mine");
    // The refused connection leaves a trace in the result, counted once.
    EXPECT_EQ(result.foreignUsers, 1u);
}

// Another local program that keeps connections open and idle, more of them
// than are served at once, does not keep the browser's redirect waiting.
TEST(OAuthClient, IdleConnectionsDoNotHoldOffTheRedirect)
{
    mail::oauth::LoopbackRedirect redirect;
    ASSERT_TRUE(redirect.Listen());
    const std::string uri = redirect.RedirectUri();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(uri.substr(uri.rfind(':') + 1))));
    // The wait's deadline is shorter than one client's own (10 s), so
    // serving the idle ones in turn would end it first.
    auto waited = std::async(std::launch::async, [&] {
        return redirect.Wait("s1", posix::Deadline::In(std::chrono::milliseconds(5000)));
    });
    // The descriptors live in the vector until the test ends, which keeps all the connections open
    // during the redirect.
    std::vector<posix::UniqueFd> idle;
    for (int i = 0; i < 40; ++i) {
        // Non-blocking, so a full accept queue cannot stall the loop; a connection still in
        // progress counts as well as a finished one.
        idle.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        const int connected = connect(idle.back().Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ASSERT_TRUE(connected == 0 || errno == EINPROGRESS) << errno;
    }
    std::string answer;
    // An empty answer means this attempt was not served, so it is tried again after a short pause,
    // at most fifty times. The first answer of any kind ends the loop, and its text is checked
    // below.
    for (int attempt = 0; attempt < 50 && answer.empty(); ++attempt) {
        answer = Visit(uri, "GET /?state=s1&code=mine HTTP/1.1\r\n\r\n");
        if (answer.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    mail::oauth::RedirectResult result = waited.get();
    EXPECT_EQ(result.status, OAuthStatus::Ok) << result.detail;
    EXPECT_EQ(result.code.View(), "mine");
    EXPECT_EQ(answer, "HTTP/1.1 200 OK");
}

// Takes one store through its life on a real directory: adding, replacing, erasing, a damaged
// file, a link in the file's place, and an entry with fewer fields. The steps build on each other,
// so their order matters.
TEST(OAuthClient, TheStoreKeepsTokensPerHostAndUserPrivately)
{
    testsupport::ScratchDir dir("tokens");
    const std::string path = dir / mail::oauth::kTokenFile;
    // The store gets an open directory descriptor rather than a path; `path` is used only by the
    // test, to look at the file and tamper with it.
    mail::oauth::TokenStore store(
        posix::UniqueFd(::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    // No token file exists yet, and that reads as no entry rather than as an error.
    EXPECT_FALSE(store.Find("pop.example", "a"));
    const auto at = [](int64_t seconds) {
        return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
    };
    // In order: access token, refresh token, expiry, issue time, issuer. The two times are 3600
    // seconds apart.
    mail::oauth::Tokens tokens{"at-1", "rt-1", at(1800000000), at(1799996400), "issuer-1"};
    ASSERT_TRUE(store.Put("pop.example", "a", tokens));
    // The byte 0xe4 alone is not valid UTF-8, which JSON text requires, so the name cannot be
    // written as it stands; the hand-written entry further down shows the account as hex.
    ASSERT_TRUE(store.Put("pop.example", "b\xe4", {"at-2", "rt-2", {}, {}, {}}));  // a Latin-1 user name
    ASSERT_TRUE(
        store.Put("pop.example", "a", {"at-3", "rt-1", tokens.expiresAt, at(1799990000), "issuer-2"}));
    // The second Put for the same host and user replaces the first entry whole: the new access
    // token, issue time and issuer are found, none of the old ones.
    auto a = store.Find("pop.example", "a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->accessToken.View(), "at-3");
    EXPECT_EQ(a->refreshToken.View(), "rt-1");
    EXPECT_EQ(a->expiresAt, tokens.expiresAt);
    EXPECT_EQ(a->issuedAt, at(1799990000));
    EXPECT_EQ(a->issuer, "issuer-2");
    // Looks at the file itself, since Find alone would not prove that the issuer had reached the
    // disk.
    EXPECT_NE(testsupport::ReadFile(path).find("\"issuer\": \"issuer-2\""), std::string::npos);
    ASSERT_TRUE(store.Find("pop.example", "b\xe4"));
    EXPECT_FALSE(store.Find("other.example", "a"));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Only while the refresh token is still the refused one.
    ASSERT_TRUE(store.Erase("pop.example", "a", "rt-other"));
    // The Erase above reports success although it removed nothing: a different refresh token is no
    // error, it means that the entry has since been renewed and must be kept.
    EXPECT_TRUE(store.Find("pop.example", "a"));
    ASSERT_TRUE(store.Erase("pop.example", "a", "rt-1"));
    EXPECT_FALSE(store.Find("pop.example", "a"));
    // Erasing one user leaves the other user of the same host in place.
    EXPECT_TRUE(store.Find("pop.example", "b\xe4"));

    // A damaged file reads as empty and is replaced whole by the next Put.
    for (const char* damaged : {"{not json", "[{\"account\":5,\"access_expires\":\"x\"}]", "{}"}) {
        // The temporary stream truncates the file, and closes it at the end of the statement, so
        // the store sees the complete text. The three texts fail at different depths: no JSON, an
        // array whose entry has wrong types, and an object where an array belongs.
        std::ofstream(path) << damaged;
        EXPECT_FALSE(store.Find("pop.example", "b\xe4")) << damaged;
        ASSERT_TRUE(store.Put("pop.example", "a", tokens)) << damaged;
        EXPECT_TRUE(store.Find("pop.example", "a")) << damaged;
    }
    // Never through a link someone planted in the file's place.
    std::filesystem::remove(path);
    testsupport::WriteFile(dir / "elsewhere", "[]");
    std::filesystem::create_symlink(dir / "elsewhere", path);
    EXPECT_FALSE(store.Find("pop.example", "a"));
    // Put must replace the link itself. Writing through it would change `elsewhere`, whose content
    // is compared next.
    ASSERT_TRUE(store.Put("pop.example", "a", tokens));
    EXPECT_EQ(testsupport::ReadFile(dir / "elsewhere"), "[]");
    EXPECT_FALSE(std::filesystem::is_symlink(path));

    // A file from before issue time and issuer were kept: both unknown.
    testsupport::WriteFile(path, "[{\"account\":\"" +
                                     mail::pop3::EncodeHex(std::string("pop.example\0a", 13)) +
                                     "\",\"refresh_token\":\"rt-old\",\"access_token\":\"at-old\","
                                     "\"access_expires\":1800000000}]");
    // The account key is the hex of host, a NUL and user. Its length is given as 13, that is 11 +
    // 1 + 1, because a string built from the bare literal would stop at the NUL.
    auto old = store.Find("pop.example", "a");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->refreshToken.View(), "rt-old");
    // A default time_point, the clock's epoch, stands for an unknown issue time.
    EXPECT_EQ(old->issuedAt, std::chrono::system_clock::time_point{});
    EXPECT_EQ(old->issuer, "");
}

// Pins down how long before expiry a token counts as due for renewal, given its lifetime.
TEST(OAuthClient, TokensAreRefreshedInTheLastTenthOfTheirLifeAtMostAMinuteAhead)
{
    using std::chrono::seconds;
    const auto issued = std::chrono::system_clock::time_point(seconds(1800000000));
    // A tenth of the lifetime, capped at 60 seconds: 300 gives 30, 600 just reaches the cap, and
    // 3600 would give 360 but is held to 60. Five seconds give half a second, cut to 0 in whole
    // seconds. A lifetime of zero is the exception and gets the full minute.
    struct Case {
        seconds lifetime;
        seconds ahead;
    } cases[] = {{seconds(60), seconds(6)},    {seconds(300), seconds(30)}, {seconds(600), seconds(60)},
                 {seconds(3600), seconds(60)}, {seconds(5), seconds(0)},    {seconds(0), seconds(60)}};
    for (const Case& c : cases) {
        mail::oauth::Tokens tokens{"at", "rt", issued + c.lifetime, issued, "i"};
        EXPECT_EQ(mail::oauth::RefreshAhead(tokens), c.ahead) << c.lifetime.count();
    }
    // With no issue time there is no lifetime to take a tenth of, and the full minute applies.
    mail::oauth::Tokens unknownIssue{"at", "rt", issued, {}, {}};
    EXPECT_EQ(mail::oauth::RefreshAhead(unknownIssue), seconds(60));
}

}  // namespace
