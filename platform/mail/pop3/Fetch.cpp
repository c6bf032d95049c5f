// mail::Fetch: choosing the port and the kind of TLS, logging in, and handing
// the TRANSACTION phase to Retrieval.
#include "Fetch.h"
#include "Retrieval.h"

#include <csignal>
#include <ctime>
#include <memory>

namespace mail {

using pop3::Capabilities;
using pop3::Outcome;
using pop3::Pop3Session;

namespace {

constexpr uint16_t kPop3sPort = 995;  // implicit TLS (RFC 8314)
constexpr uint16_t kPop3Port = 110;

struct Attempt {
    uint16_t port;
    TlsMode mode;  // Implicit, StartTls (required), Auto (STLS if offered) or None
};

// Port 0 tries implicit TLS first and falls back to STLS on 110 only when
// 995 cannot be reached at all, never after a TLS failure.
std::vector<Attempt> PlanAttempts(const ServerSettings& server)
{
    TlsMode mode = server.tls;
    if (server.port == 0) {
        if (mode == TlsMode::Auto)
            return {{kPop3sPort, TlsMode::Implicit}, {kPop3Port, TlsMode::Auto}};
        return {{mode == TlsMode::Implicit ? kPop3sPort : kPop3Port, mode}};
    }
    if (mode == TlsMode::Auto && server.port == kPop3sPort)
        mode = TlsMode::Implicit;
    return {{server.port, mode}};
}

// OpenSSL writes to the socket with write(), which raises SIGPIPE when the
// server has gone; that must end the fetch with an error, not the process.
// SIGPIPE is blocked on this thread for the fetch, and one raised meanwhile
// is taken off before the old mask returns.
class SigpipeBlock {
public:
    SigpipeBlock()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeBlock()
    {
        if (!wasPending_) {
            timespec now{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t pipe_;
    sigset_t old_;
    bool wasPending_ = false;
};

bool HasControlBytes(const std::string& text)
{
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

FetchResult Result(const Outcome& outcome, int32_t delivered = 0)
{
    return FetchResult{outcome.status, delivered, outcome.serverText, outcome.detail};
}

// Greeting, CAPA, STLS as the mode asks, CAPA again after it.
Outcome Secure(Pop3Session& session, const ServerSettings& server, TlsMode mode,
               const pop3::TlsParams& tls, Capabilities* caps)
{
    if (mode == TlsMode::Implicit)
        if (Outcome handshake = session.Handshake(tls); !handshake.Ok())
            return handshake;
    if (Outcome greeting = session.Greeting(); !greeting.Ok())
        return greeting;
    if (Outcome capa = session.Capa(caps); !capa.Ok())
        return capa;
    if (mode == TlsMode::Implicit)
        return {};
    if (mode == TlsMode::StartTls || (mode == TlsMode::Auto && caps->stls)) {
        // A server without CAPA may still know STLS; one that lists its
        // capabilities without it does not.
        if (mode == TlsMode::StartTls && caps->answered && !caps->stls)
            return Outcome{FetchStatus::TlsFailed, {}, "the server does not offer STLS"};
        if (Outcome stls = session.Stls(tls); !stls.Ok())
            return stls;
        return session.Capa(caps);
    }
    // TlsMode::None, or Auto with a server that offers no TLS.
    if (!server.allowPlaintextPassword)
        return Outcome{FetchStatus::PlaintextRefused, {}, "no TLS, and a plaintext password is not allowed"};
    return {};
}

FetchResult FetchOver(Pop3Session& session, const ServerSettings& server, TlsMode mode,
                      const Credentials& credentials, const FetchOptions& options, MailSink& sink,
                      const ProgressFn& progress)
{
    pop3::TlsParams tls{server.host, server.caFile, server.pinSha256};
    Capabilities caps;
    if (Outcome secured = Secure(session, server, mode, tls, &caps); !secured.Ok())
        return Result(secured);
    if (Outcome user = session.User(credentials.user); !user.Ok())
        return Result(user);
    if (Outcome pass = session.Pass(credentials.password); !pass.Ok())
        return Result(pass);
    std::vector<pop3::MessageInfo> listed;
    if (Outcome listing = session.Listing(caps, &listed); !listing.Ok())
        return Result(listing);
    pop3::Retrieval retrieval(session, sink, options, progress, caps.pipelining);
    int32_t delivered = 0;
    Outcome fetched = retrieval.Run(listed, &delivered);
    // QUIT only while the stream is in step: it makes the DELEs take effect.
    if (fetched.Ok() || fetched.status == FetchStatus::ServerUnavailable ||
        fetched.status == FetchStatus::DeliveryFailed) {
        Outcome quit = session.Quit();
        if (fetched.Ok() && !quit.Ok())
            return Result(quit, delivered);
    }
    return Result(fetched, delivered);
}

}  // namespace

FetchResult Fetch(const ServerSettings& server, const Credentials& credentials,
                  const FetchOptions& options, MailSink& sink, const ProgressFn& progress)
{
    if (HasControlBytes(credentials.user) || HasControlBytes(credentials.password))
        return FetchResult{FetchStatus::BadCredentials, 0, {}, "CR, LF or NUL in the credentials"};
    if (server.tls == TlsMode::None && !server.allowPlaintextPassword)
        return FetchResult{FetchStatus::PlaintextRefused, 0, {}, "a plaintext password is not allowed"};
    SigpipeBlock sigpipe;
    FetchResult result{FetchStatus::ConnectFailed, 0, {}, {}};
    for (const Attempt& attempt : PlanAttempts(server)) {
        pop3::ConnectResult connected = pop3::ConnectTcp(server.host, attempt.port, server.timeout);
        if (connected.status != FetchStatus::Ok) {
            result.status = connected.status;
            result.detail = connected.status == FetchStatus::UnknownHost ? "the host name does not resolve"
                                                                         : "cannot connect";
            if (connected.status == FetchStatus::UnknownHost)
                return result;
            continue;
        }
        Pop3Session session(std::move(connected.fd), server.timeout);
        return FetchOver(session, server, attempt.mode, credentials, options, sink, progress);
    }
    return result;
}

}  // namespace mail
