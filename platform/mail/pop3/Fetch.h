#pragma once
// One fetch of one POP3 mailbox: the daemon's entry into the POP3 client.
//
// Sequence: resolve (deadline) -> connect (deadline) -> implicit TLS, or
// greeting, CAPA, STLS, CAPA again -> [UTF8] -> sign-in (SignIn.h: SASL AUTH,
// APOP or USER/PASS) -> UIDL, LIST -> RETR
// pipelined in a bounded window, each message streamed into the sink ->
// sink.BeginCommit() per window, made durable while the next window arrives
// -> DELE of each window once it is durable -> ... -> QUIT, pipelined behind
// the last DELEs. No DELE is ever sent for a message that is not durable.
//
// Besides the deadline of each read and write, a fetch has an overall bound
// that a server sending a byte now and then cannot stretch: the login and
// the listing must end within kLoginBoundFactor read timeouts; after that,
// the time taken may never pass one more timeout plus the bytes received so
// far at the minimum rate, nor one more timeout plus the listed bytes (each
// size taken as at most kMaxMessageBytes) at it.

#include "Credentials.h"
#include "FetchOptions.h"
#include "FetchResult.h"
#include "FetchStatus.h"
#include "MailSink.h"
#include "Progress.h"
#include "ServerSettings.h"
#include "TokenSource.h"

#include <cstdint>

namespace mail::pop3 {

// The login and the listing together may take this many read timeouts.
constexpr int kLoginBoundFactor = 4;

// The port that a mailbox of these settings is known by: the given one, or
// for port 0 the one a fetch tries first, 995 for auto and implicit TLS and
// 110 for STLS or none (auto may still fall back to 110 when 995 cannot be
// reached). Two settings that name one mailbox give one port.
uint16_t MailboxPort(const ServerSettings& server);

// Runs one whole fetch on the calling thread and blocks until it has ended;
// several fetches may run at once on different threads. Every failure is a
// status: nothing is thrown. `delivered` counts the committed messages, also
// when a later step failed. The progress callback runs on the calling thread.
// With TLS, bytes that follow the server's +OK to STLS before the handshake
// are taken as an injection attempt: TlsFailed, nothing more is sent.
// A password goes out readable only with TlsMode::None and
// allowPlaintextPassword; any other mode without TLS is PlaintextRefused.
[[nodiscard]] FetchResult Fetch(const ServerSettings& server, const Credentials& credentials,
                                const FetchOptions& options, MailSink& sink, const ProgressFn& progress = {});

}  // namespace mail::pop3
