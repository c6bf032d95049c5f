// mail::pop3::Fetch: choosing the port and the kind of TLS, logging in, and handing
// the TRANSACTION phase to Retrieval.
#include "Fetch.h"
#include "Connection.h"
#include "Retrieval.h"
#include "SignIn.h"

#include <posix/Signals.h>

#include <csignal>
#include <ctime>
#include <memory>

namespace mail::pop3 {

namespace {

constexpr uint16_t kPop3sPort = 995;  // implicit TLS (RFC 8314)
constexpr uint16_t kPop3Port = 110;
// A POP3 server greets at once; one that says nothing for this long may be
// waiting for a TLS ClientHello (an implicit-TLS port that the settings do
// not name), so we offer one.
constexpr std::chrono::milliseconds kGreetingProbe{3000};
// A TLS server answers a ClientHello within a round trip or two.
constexpr std::chrono::milliseconds kTlsProbe{2000};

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
        return {{MailboxPort(server), mode}};
    }
    if (mode == TlsMode::Auto && server.port == kPop3sPort)
        mode = TlsMode::Implicit;
    return {{server.port, mode}};
}

bool HasControlBytes(std::string_view text)
{
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

FetchResult Failed(const Failure& failure, int32_t delivered = 0)
{
    FetchResult result;
    result.status = failure.status;
    result.delivered = delivered;
    result.serverText = failure.serverText;
    result.detail = failure.detail;
    return result;
}

// After the greeting: CAPA, STLS as the mode asks, CAPA again after it.
Outcome SecureAfterGreeting(Pop3Session& session, const ServerSettings& server, TlsMode mode,
                            const pop3::TlsParams& tls, Capabilities* caps)
{
    TRY(session.Capa(caps));
    if (session.Secure())
        return {};
    if (mode == TlsMode::StartTls || mode == TlsMode::Auto) {
        // A server without CAPA may still know STLS; one that lists its
        // capabilities without it does not.
        if (caps->answered && !caps->stls)
            return Failure{FetchStatus::PlaintextRefused, {}, "the server does not offer STLS"};
        TRY(session.Stls(tls));
        return session.Capa(caps);
    }
    // TlsMode::None: the settings allow the password in the clear.
    if (!server.allowPlaintextPassword)
        return Failure{FetchStatus::PlaintextRefused, {}, "no TLS, and a plaintext password is not allowed"};
    return {};
}

enum class Probe { Greeted, Tls, Spoiled };

// A port that should greet in the clear but stays silent may speak TLS at
// once: we offer a handshake. Spoiled: neither came, and the handshake's
// bytes have made the connection useless. Fails where trying again cannot
// help (cancelled, out of time, an untrusted certificate).
posix::Result<Probe, Failure> ProbeImplicitTls(Pop3Session& session, const pop3::TlsParams& tls)
{
    if (session.WaitForInput(kGreetingProbe))
        return Probe::Greeted;
    Outcome handshake = session.Handshake(tls, kTlsProbe);
    if (handshake)
        return Probe::Tls;
    const FetchStatus status = handshake.Failure().status;
    if (status == FetchStatus::Cancelled || status == FetchStatus::TooSlow ||
        status == FetchStatus::CertificateFailed)
        return handshake.TakeFailure();
    return Probe::Spoiled;
}

// The listed sizes, each at most what one message may hold: a listing
// cannot promise more than we would ever take.
int64_t TotalBytes(const pop3::Listing& listed)
{
    int64_t total = 0;
    for (size_t i = 0; i < listed.Size(); ++i)
        total += std::min(listed.Bytes(i), pop3::kMaxMessageBytes);  // kMaxMessages of them fit an int64
    return total;
}

// One more read timeout plus the listed bytes at the minimum rate, from now:
// the most the rest may take, however fast the server sends.
posix::Deadline TransferCap(const ServerSettings& server, const FetchOptions& options, int64_t listedBytes)
{
    return posix::Deadline::In(server.timeout + pop3::TimeAtRate(listedBytes, options.minRateBytes));
}

pop3::TlsParams TlsParamsOf(const ServerSettings& server)
{
    return pop3::TlsParams{server.host, server.caFile, server.pinSha256};
}

// Everything after the connect: a mode of Implicit with a session that is
// secured already (a probe did it) goes straight to the greeting.
FetchResult FetchOver(Pop3Session& session, const ServerSettings& server, TlsMode mode,
                      const Credentials& credentials, const FetchOptions& options, MailSink& sink,
                      const ProgressFn& progress)
{
    pop3::TlsParams tls = TlsParamsOf(server);
    Capabilities caps;
    if (mode == TlsMode::Implicit && !session.Secure())
        if (Outcome handshake = session.Handshake(tls); !handshake)
            return Failed(handshake.Failure());
    if (Outcome greeting = session.Greeting(); !greeting)
        return Failed(greeting.Failure());
    if (Outcome secured = SecureAfterGreeting(session, server, mode, tls, &caps); !secured)
        return Failed(secured.Failure());
    posix::Result<pop3::SignedIn, Failure> signedIn = pop3::SignIn(session, server, credentials, caps);
    if (!signedIn) {
        FetchResult result = Failed(signedIn.Failure());
        result.loginDelaySeconds = caps.loginDelaySeconds;
        return result;
    }
    pop3::Listing listed;
    if (Outcome listing = session.Listing(caps, &listed); !listing)
        return Failed(listing.Failure());
    // The rest is judged on what arrives, so a listing of huge sizes buys a
    // trickle no time; the listed bytes only cap it.
    session.SetBound(TransferCap(server, options, TotalBytes(listed)));
    session.SetRateBound(server.timeout, options.minRateBytes);
    pop3::Retrieval retrieval(session, sink, options, progress, caps.pipelining);
    int32_t delivered = 0;
    // Ends with QUIT while the stream is in step: it makes the DELEs take effect.
    Outcome fetched = retrieval.Run(std::move(listed), &delivered);
    FetchResult result;
    if (!fetched)
        result = Failed(fetched.Failure());
    result.delivered = delivered;
    result.skipped = retrieval.Skipped();
    result.refusedRetrs = retrieval.RefusedRetrs();
    result.refusedDeles = retrieval.RefusedDeles();
    result.sizesDiffering = retrieval.SizesDiffering();
    result.sharedUidls = retrieval.SharedUidls();
    retrieval.CountInto(&result);
    result.mechanism = std::move(signedIn.Value().mechanism);
    result.loginDelaySeconds = caps.loginDelaySeconds;
    result.signInNote = std::move(signedIn.Value().note);
    return result;
}

}  // namespace

uint16_t MailboxPort(const ServerSettings& server)
{
    if (server.port != 0)
        return server.port;
    return server.tls == TlsMode::Auto || server.tls == TlsMode::Implicit ? kPop3sPort : kPop3Port;
}

FetchResult Fetch(const ServerSettings& server, const Credentials& credentials, const FetchOptions& options,
                  MailSink& sink, const ProgressFn& progress)
{
    FetchResult result;
    if (HasControlBytes(credentials.user) || HasControlBytes(credentials.password.View())) {
        result.status = FetchStatus::BadCredentials;
        result.detail = "CR, LF or NUL in the credentials";
        return result;
    }
    if (server.tls == TlsMode::None && !server.allowPlaintextPassword) {
        result.status = FetchStatus::PlaintextRefused;
        result.detail = "a plaintext password is not allowed";
        return result;
    }
    // OpenSSL writes with write(): a server gone must end the fetch with an
    // error, not the process.
    const posix::SwallowedSignal sigpipe(SIGPIPE);
    const posix::Deadline loginBound = posix::Deadline::In(server.timeout * kLoginBoundFactor);
    result.status = FetchStatus::ConnectFailed;
    for (const Attempt& attempt : PlanAttempts(server)) {
        // A probe that found neither a greeting nor TLS starts over once,
        // waiting for the greeting as long as any other read.
        for (bool probe = attempt.mode == TlsMode::StartTls || attempt.mode == TlsMode::Auto;;) {
            pop3::ConnectResult connected =
                pop3::ConnectTcp(server.host, attempt.port, server.timeout, options.cancel, loginBound);
            if (!connected) {
                result = Failed(connected.Failure());
                if (connected.Failure().status != FetchStatus::ConnectFailed)
                    return result;
                break;
            }
            Pop3Session session(connected.TakeValue(), server.timeout);
            session.SetCancel(options.cancel);
            session.SetBound(loginBound);
            posix::Result<Probe, Failure> probed = Probe::Greeted;
            if (probe)
                probed = ProbeImplicitTls(session, TlsParamsOf(server));
            if (!probed)
                return Failed(probed.Failure());
            switch (probed.Value()) {
            case Probe::Greeted:
                return FetchOver(session, server, attempt.mode, credentials, options, sink, progress);
            case Probe::Tls:
                result = FetchOver(session, server, TlsMode::Implicit, credentials, options, sink, progress);
                result.detail += result.detail.empty() ? "" : "; ";
                result.detail += "the port speaks TLS at once: set tls = implicit for it";
                return result;
            case Probe::Spoiled: probe = false; continue;
            }
        }
    }
    return result;
}

}  // namespace mail::pop3
