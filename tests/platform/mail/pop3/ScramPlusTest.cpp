// SCRAM-PLUS against a server side of GNU SASL over our own TLS listener:
// Dovecot 2.3 has no -PLUS mechanisms. The server binds to the channel as
// it sees it (tls-exporter under TLS 1.3, tls-unique under 1.2), so a
// binding that is ours but not the server's (a man in the middle with his
// own TLS session) fails the sign-in.
#include <mail/pop3/Fetch.h>

#include "Base64.h"
#include "RecordingSink.h"

#include <DovecotFixture.h>
#include <gsasl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace {

using mail::pop3::FetchStatus;

// The two bytes \xc3\xa4 are one UTF-8 letter, so the sign-in also covers a password outside
// ASCII. Client and server use this same constant, which leaves the binding as the difference
// between the cases.
constexpr char kPassword[] = "pw \xc3\xa4 alice";

enum class Takes {
    Standard,    // tls-exporter under TLS 1.3, tls-unique under 1.2
    UniqueOnly,  // tls-unique under either, as Cyrus does: tls-exporter fails with the proof
    NoPlus,      // refuses every -PLUS exchange before the proof
};

struct ServerPlan {
    int maxTls;           // TLS1_3_VERSION or TLS1_2_VERSION
    bool foreignBinding;  // the server binds to another channel than ours
    Takes takes = Takes::Standard;
};

// Cyrus's answer to a binding it does not take, after the client's proof.
constexpr char kBadProtocol[] = "-ERR [AUTH] authenticating: bad protocol / cancel";

// One session: implicit TLS, greeting, CAPA, AUTH SCRAM-SHA-256-PLUS by
// libgsasl's server, then an empty mailbox.
class ScramPlusServer {
public:
    ScramPlusServer(const std::string& cert, const std::string& key, ServerPlan plan) : plan_(plan)
    {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(listen_, 1) == 0 &&
            getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
            port_ = ntohs(addr.sin_port);
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_max_proto_version(ctx_, plan.maxTls);
        SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
        thread_ = std::thread([this] { Run(); });
    }
    ~ScramPlusServer()
    {
        thread_.join();
        SSL_CTX_free(ctx_);
        close(listen_);
    }
    uint16_t Port() const { return port_; }
    std::string Outcome() const { return outcome_; }  // read after the fetch has ended
    // Each AUTH's mechanism and the start of its verdict ("AUTH SCRAM-SHA-256 +OK").
    const std::vector<std::string>& Auths() const { return auths_; }

private:
    // Reads byte by byte up to LF and drops a CR just before it. False means that the connection
    // closed, failed or timed out before the line was complete.
    bool ReadLine(SSL* ssl, std::string* line)
    {
        line->clear();
        char c;
        while (SSL_read(ssl, &c, 1) == 1) {
            if (c == '\n') {
                if (!line->empty() && line->back() == '\r')
                    line->pop_back();
                return true;
            }
            *line += c;
        }
        return false;
    }
    void Write(SSL* ssl, const std::string& text)
    {
        SSL_write(ssl, text.data(), static_cast<int>(text.size()));
    }

    std::string Binding(SSL* ssl)
    {
        unsigned char data[64];
        size_t length = 0;
        if (SSL_version(ssl) >= TLS1_3_VERSION && plan_.takes != Takes::UniqueOnly) {
            static const char kLabel[] = "EXPORTER-Channel-Binding";
            SSL_export_keying_material(ssl, data, 32, kLabel, sizeof kLabel - 1, nullptr, 0, 0);
            length = 32;
        } else {
            length = SSL_get_peer_finished(ssl, data, sizeof data);  // the client's, first
        }
        if (plan_.foreignBinding)
            data[0] ^= 1;
        return mail::pop3::EncodeBase64(std::string(reinterpret_cast<char*>(data), length));
    }

    // libgsasl calls this for properties that it lacks. gsasl_property_fast() reads the user name
    // without calling back in here; another name or property gets GSASL_NO_CALLBACK.
    static int Callback(Gsasl*, Gsasl_session* session, Gsasl_property property)
    {
        if (property == GSASL_PASSWORD && gsasl_property_fast(session, GSASL_AUTHID) &&
            std::string(gsasl_property_fast(session, GSASL_AUTHID)) == "alice")
            return gsasl_property_set(session, GSASL_PASSWORD, kPassword);
        return GSASL_NO_CALLBACK;
    }

    // Runs the exchange; returns the status line to send.
    std::string Authenticate(SSL* ssl, const std::string& command)
    {
        const bool plus = command.rfind("AUTH SCRAM-SHA-256-PLUS ", 0) == 0;
        if (!plus && command.rfind("AUTH SCRAM-SHA-256 ", 0) != 0)
            return "-ERR expected SCRAM-SHA-256(-PLUS)";
        std::string input = mail::pop3::DecodeBase64(command.substr(command.rfind(' ') + 1)).ValueOr("");
        const bool exporter = input.rfind("p=tls-exporter,", 0) == 0;
        if (plus && plan_.takes == Takes::NoPlus)
            return kBadProtocol;
        Gsasl* context = nullptr;
        gsasl_init(&context);
        gsasl_callback_set(context, Callback);
        Gsasl_session* session = nullptr;
        gsasl_server_start(context, plus ? "SCRAM-SHA-256-PLUS" : "SCRAM-SHA-256", &session);
        std::string binding = Binding(ssl);
        gsasl_property_set(session, exporter ? GSASL_CB_TLS_EXPORTER : GSASL_CB_TLS_UNIQUE, binding.c_str());
        // Cyrus checks the tls-unique it holds against whatever binding came.
        std::string reply = plus && exporter && plan_.takes == Takes::UniqueOnly
                                ? kBadProtocol
                                : "-ERR [AUTH] Authentication failed.";
        for (int round = 0; round < 4; ++round) {
            char* output = nullptr;
            size_t length = 0;
            int rc = gsasl_step(session, input.data(), input.size(), &output, &length);
            if (rc != GSASL_OK && rc != GSASL_NEEDS_MORE)
                break;
            Write(ssl, "+ " + mail::pop3::EncodeBase64(std::string(output, length)) + "\r\n");
            gsasl_free(output);
            std::string line;
            if (!ReadLine(ssl, &line))
                break;
            if (rc == GSASL_OK) {
                reply = line.empty() ? "+OK signed in" : "-ERR unexpected";
                break;
            }
            input = mail::pop3::DecodeBase64(line).ValueOr("");
        }
        gsasl_finish(session);
        gsasl_done(context);
        return reply;
    }

    void Run()
    {
        timeval timeout{10, 0};
        int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            Write(ssl, "+OK ready\r\n");
            std::string line;
            while (ReadLine(ssl, &line)) {
                if (line == "CAPA") {
                    Write(ssl, "+OK\r\nSASL SCRAM-SHA-256 SCRAM-SHA-256-PLUS\r\nUIDL\r\n.\r\n");
                } else if (line.rfind("AUTH ", 0) == 0) {
                    outcome_ = Authenticate(ssl, line);
                    auths_.push_back(line.substr(0, line.rfind(' ')) + " " + outcome_.substr(0, 3));
                    Write(ssl, outcome_ + "\r\n");
                } else if (line == "UIDL" || line == "LIST") {
                    Write(ssl, "+OK\r\n.\r\n");
                } else {
                    Write(ssl, "+OK bye\r\n");
                    if (line == "QUIT")
                        break;
                }
            }
        }
        SSL_free(ssl);
        close(fd);
    }

    ServerPlan plan_;
    int listen_ = -1;
    uint16_t port_ = 0;
    SSL_CTX* ctx_ = nullptr;
    std::string outcome_;
    std::vector<std::string> auths_;
    std::thread thread_;
};

TEST(ScramPlus, BindsToTheTlsChannelAsTheServerSeesIt)
{
    char pattern[] = "/tmp/corvane-scram-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    std::string error;
    ASSERT_TRUE(fixture::MakeSelfSignedCertificate(dir + "/cert.pem", dir + "/key.pem", "localhost",
                                                   "DNS:localhost,IP:127.0.0.1", &error))
        << error;
    struct Case {
        const char* name;
        ServerPlan plan;
        const char* password;
        FetchStatus want;
        const char* mechanism;           // signed in with, when Ok
        std::vector<std::string> auths;  // the AUTHs the server saw, with its verdicts
    };
    const std::string plus = "AUTH SCRAM-SHA-256-PLUS ";
    const std::string bare = "AUTH SCRAM-SHA-256 ";
    const Case cases[] = {
        {"tls-exporter, TLS 1.3",
         {TLS1_3_VERSION, false},
         kPassword,
         FetchStatus::Ok,
         "SCRAM-SHA-256-PLUS",
         {plus + "+OK"}},
        {"tls-unique, TLS 1.2",
         {TLS1_2_VERSION, false},
         kPassword,
         FetchStatus::Ok,
         "SCRAM-SHA-256-PLUS",
         {plus + "+OK"}},
        // A refusal after the proof is the server's verdict: retried only
        // where it came over tls-exporter, once over tls-unique.
        {"another channel, TLS 1.3",
         {TLS1_3_VERSION, true},
         kPassword,
         FetchStatus::WrongPassword,
         "",
         {plus + "-ER", plus + "-ER"}},
        {"a wrong password, TLS 1.3",
         {TLS1_3_VERSION, false},
         "wrong",
         FetchStatus::WrongPassword,
         "",
         {plus + "-ER", plus + "-ER"}},
        {"a wrong password, TLS 1.2",
         {TLS1_2_VERSION, false},
         "wrong",
         FetchStatus::WrongPassword,
         "",
         {plus + "-ER"}},
        {"another channel, TLS 1.2",
         {TLS1_2_VERSION, true},
         kPassword,
         FetchStatus::WrongPassword,
         "",
         {plus + "-ER"}},
        // Cyrus: tls-exporter refused with the proof, tls-unique taken under TLS 1.3 too.
        {"only tls-unique, TLS 1.3",
         {TLS1_3_VERSION, false, Takes::UniqueOnly},
         kPassword,
         FetchStatus::Ok,
         "SCRAM-SHA-256-PLUS",
         {plus + "-ER", plus + "+OK"}},
        {"only tls-unique, TLS 1.2",
         {TLS1_2_VERSION, false, Takes::UniqueOnly},
         kPassword,
         FetchStatus::Ok,
         "SCRAM-SHA-256-PLUS",
         {plus + "+OK"}},
        {"only tls-unique, another channel",
         {TLS1_3_VERSION, true, Takes::UniqueOnly},
         kPassword,
         FetchStatus::WrongPassword,
         "",
         {plus + "-ER", plus + "-ER"}},
        // No binding taken at all: the same mechanism without -PLUS, once.
        {"no -PLUS, TLS 1.3",
         {TLS1_3_VERSION, false, Takes::NoPlus},
         kPassword,
         FetchStatus::Ok,
         "SCRAM-SHA-256",
         {plus + "-ER", plus + "-ER", bare + "+OK"}},
        {"no -PLUS, TLS 1.2",
         {TLS1_2_VERSION, false, Takes::NoPlus},
         kPassword,
         FetchStatus::Ok,
         "SCRAM-SHA-256",
         {plus + "-ER", bare + "+OK"}},
        {"no -PLUS, a wrong password",
         {TLS1_2_VERSION, false, Takes::NoPlus},
         "wrong",
         FetchStatus::WrongPassword,
         "",
         {plus + "-ER", bare + "-ER"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScramPlusServer server(dir + "/cert.pem", dir + "/key.pem", c.plan);
        ASSERT_NE(server.Port(), 0);
        mail::pop3::ServerSettings s;
        s.host = "127.0.0.1";
        s.port = server.Port();
        s.tls = mail::pop3::TlsMode::Implicit;
        s.caFile = dir + "/cert.pem";
        s.timeout = std::chrono::milliseconds(10000);
        testsupport::RecordingSink sink;
        mail::pop3::FetchResult result = mail::pop3::Fetch(s, {"alice", c.password}, {}, sink);
        EXPECT_EQ(result.status, c.want) << result.detail;
        EXPECT_EQ(server.Auths(), c.auths);
        if (c.want == FetchStatus::Ok) {
            EXPECT_EQ(result.mechanism, c.mechanism);
        }
        // Why the mechanism or binding changed, in the server's own words.
        const std::string why = c.want == FetchStatus::Ok ? result.signInNote : result.detail;
        if (c.auths.size() > 1 && c.auths[0].find("-ER") != std::string::npos) {
            EXPECT_NE(why.find("SCRAM-SHA-256-PLUS over tls-"), std::string::npos) << why;
            if (c.plan.takes != Takes::Standard) {
                EXPECT_NE(why.find("(\"[AUTH] authenticating: bad protocol / cancel\")"), std::string::npos)
                    << why;
            }
        } else {
            EXPECT_EQ(result.signInNote, "");
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
