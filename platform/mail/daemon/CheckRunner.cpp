#include "CheckRunner.h"

#include "Delivery.h"
#include "Log.h"
#include "MailboxLock.h"
#include "UidlStore.h"

#include <mail/MailKit.h>
#include <mail/MailSettings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

namespace maild {

namespace {

CheckOutcome Failed(status_t status, std::string reason)
{
    return CheckOutcome{status, 0, std::move(reason), {}};
}

// A hostile server could echo the password back; it never reaches the log.
std::string Masked(std::string text, const mail::Secret& password)
{
    for (size_t at; !password.Empty() && (at = text.find(password.View())) != std::string::npos;)
        text.replace(at, password.Size(), "***");
    return daemon_log::Sanitized(text);
}

void LogSkipped(const mail::FetchResult& result, const mail::Secret& password)
{
    for (const mail::SkippedMessage& m : result.skipped)
        daemon_log::Error("the server refused %s of message %d (UIDL \"%s\"), which stays there: \"%s\"",
                          m.retr ? "RETR" : "DELE", static_cast<int>(m.number),
                          daemon_log::Sanitized(m.uidl).c_str(), Masked(m.serverText, password).c_str());
    if (result.sharedUidls > 0)
        daemon_log::Info("%d messages share their UIDL with another; they are told apart by their bytes",
                         static_cast<int>(result.sharedUidls));
}

void LogEnd(const CheckOutcome& outcome, Delivery& delivery, const mail::FetchResult& result,
            const mail::Secret& password)
{
    if (!result.mechanism.empty())
        daemon_log::Info("signed in with %s", daemon_log::Sanitized(result.mechanism).c_str());
    if (!result.signInNote.empty())
        daemon_log::Info("sign-in: %s", Masked(result.signInNote, password).c_str());
    if (result.loginDelaySeconds > 0)
        daemon_log::Info("the server allows one login every %d seconds (LOGIN-DELAY)",
                         static_cast<int>(result.loginDelaySeconds));
    daemon_log::Info("check ended: status 0x%08x, %d committed, %d in the inbox (%lld ms flushing)%s%s, "
                     "server said \"%s\"",
                     static_cast<unsigned>(outcome.status), static_cast<int>(delivery.Committed()),
                     static_cast<int>(outcome.count), static_cast<long long>(delivery.FlushTime().count()),
                     result.detail.empty() ? "" : ": ", result.detail.c_str(),
                     Masked(result.serverText, password).c_str());
}

std::optional<CheckOutcome> Refused(const MailboxLock::Refusal& refused)
{
    switch (refused.kind) {
    case MailboxLock::Refusal::Kind::Busy:
        return Failed(B_MAIL_MAILBOX_IN_USE, "another check of this mailbox has not ended");
    case MailboxLock::Refusal::Kind::Cancelled: return Failed(B_MAIL_CHECK_CANCELLED, "cancelled");
    case MailboxLock::Refusal::Kind::Failed: break;
    }
    daemon_log::Error("mailbox lock: %s", refused.why.c_str());
    return Failed(B_MAIL_DAEMON_FAILED, "the mailbox lock: " + refused.why);
}

// The runtime lock, then the root's, within one wait: a daemon of the root
// with another runtime directory waits at the second.
std::optional<CheckOutcome> LockMailbox(MailboxLock* lock, const MailboxNames& names,
                                        const CheckRequest& request, std::span<const posix::Watch> cancel)
{
    const auto until = std::chrono::steady_clock::now() + kMailboxWait;
    if (auto locked = lock->Acquire(names.lockHost, request.user, kMailboxWait, cancel); !locked)
        return Refused(locked.Failure());
    auto held = Delivery::OpenHeld(request.root, names.mailbox, request.user);
    if (!held) {
        const std::string why = held.Failure().Message();
        daemon_log::Error("delivery: %s", why.c_str());
        return Failed(B_MAIL_DELIVERY_FAILED, why);
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (auto locked =
            lock->AcquireHeld(held.TakeValue(), std::max(left, std::chrono::milliseconds(0)), cancel);
        !locked)
        return Refused(locked.Failure());
    return std::nullopt;
}

}  // namespace

MailboxNames NamesOf(const mail::ServerSettings& server)
{
    std::string lowered = server.host;
    for (char& c : lowered)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Two servers on one host (other ports) may hand out the same UIDLs for
    // different messages: the port belongs to the mailbox's identity.
    MailboxNames names;
    names.mailbox = lowered + "|" + std::to_string(mail::MailboxPort(server));
    names.lockHost = std::move(lowered);
    return names;
}

status_t StatusForFetch(mail::FetchStatus status)
{
    using mail::FetchStatus;
    switch (status) {
    case FetchStatus::Ok: return B_OK;
    case FetchStatus::UnknownHost: return B_MAIL_UNKNOWN_HOST;
    case FetchStatus::ConnectFailed: return B_MAIL_ACCESS_ERROR;
    case FetchStatus::UnknownUser: return B_MAIL_UNKNOWN_USER;
    case FetchStatus::WrongPassword: return B_MAIL_WRONG_PASSWORD;
    case FetchStatus::MailboxInUse: return B_MAIL_MAILBOX_IN_USE;
    case FetchStatus::ServerUnavailable: return B_MAIL_SERVER_UNAVAILABLE;
    case FetchStatus::TlsFailed: return B_MAIL_TLS_FAILED;
    case FetchStatus::CertificateFailed: return B_MAIL_CERTIFICATE_FAILED;
    case FetchStatus::ProtocolError: return B_MAIL_PROTOCOL_ERROR;
    case FetchStatus::DeliveryFailed: return B_MAIL_DELIVERY_FAILED;
    case FetchStatus::BadCredentials: return B_MAIL_BAD_CREDENTIALS;
    case FetchStatus::PlaintextRefused: return B_MAIL_PLAINTEXT_REFUSED;
    case FetchStatus::TooSlow: return B_MAIL_SERVER_TOO_SLOW;
    case FetchStatus::Cancelled: return B_MAIL_CHECK_CANCELLED;
    case FetchStatus::SignInNeeded: return B_MAIL_SIGN_IN_NEEDED;
    case FetchStatus::SignInFailed: return B_MAIL_SIGN_IN_FAILED;
    case FetchStatus::SignInUnsupported: return B_MAIL_SIGN_IN_UNSUPPORTED;
    case FetchStatus::LoginDelay: return B_MAIL_LOGIN_DELAY;
    }
    return B_MAIL_PROTOCOL_ERROR;
}

CheckOutcome RunCheck(const CheckRequest& request, const mail::DaemonSettings& settings,
                      const mail::ProgressFn& progress, std::span<const posix::Watch> cancel,
                      const SignInFn& signIn, const SlotFn& takeSlot)
{
    mail::ServerSettings server;
    if (!mail::MakeServerSettings(request.host, settings, &server))
        return Failed(B_MAIL_UNKNOWN_HOST, "the server field is not a host name or host:port");
    const MailboxNames names = NamesOf(server);
    const std::string& mailbox = names.mailbox;
    MailboxLock lock;
    if (std::optional<CheckOutcome> refused = LockMailbox(&lock, names, request, cancel))
        return *refused;
    if (takeSlot && !takeSlot())
        return Failed(B_MAIL_CHECK_CANCELLED, "cancelled");

    UidlStore uidls;
    const bool keep = settings.keepOnServer;
    if (keep) {
        auto dir = mail::OpenSettingsDir("uidl");
        posix::Result<> loaded =
            dir ? uidls.Load(dir.Value().Get(), mailbox, request.user) : posix::Result<>();
        if (!dir || !loaded) {
            const std::string why = !dir ? dir.Failure().why : loaded.Failure().Message();
            daemon_log::Error("the list of fetched messages is unusable (%s); not fetching", why.c_str());
            return Failed(B_MAIL_DELIVERY_FAILED, "the list of fetched messages is unusable: " + why);
        }
    }
    auto opened = Delivery::Open(request.root, mailbox, request.user, keep ? &uidls : nullptr);
    if (!opened) {
        const std::string why = opened.Failure().Message();
        daemon_log::Error("delivery: %s", why.c_str());
        return Failed(B_MAIL_DELIVERY_FAILED, why);
    }
    std::unique_ptr<Delivery> delivery = opened.TakeValue();
    mail::FetchOptions options;
    options.keepOnServer = keep;
    options.window = settings.window;
    options.minRateBytes = settings.minRateBytes;
    options.cancel.assign(cancel.begin(), cancel.end());
    daemon_log::Info("check of %s started", daemon_log::Sanitized(request.host).c_str());
    mail::FetchResult result;
    if (server.auth.UsesToken()) {
        const TokenCheck check{request.host,         server,          settings, request.user,
                               request.deviceSignIn, request.session, signIn};
        result = FetchWithToken(check, options, *delivery, progress);
    } else {
        mail::Credentials credentials{request.user, request.password};
        result = mail::Fetch(server, credentials, options, *delivery, progress);
        credentials.password.Wipe();
    }
    LogSkipped(result, request.password);

    CheckOutcome outcome{StatusForFetch(result.status), 0, {}, {}};
    if (outcome.status == B_OK) {
        if (keep) {
            uidls.Prune();
            if (posix::Result<> saved = uidls.Save(); !saved)
                daemon_log::Error("cannot save the list of fetched messages: %s",
                                  saved.Failure().Message().c_str());
        }
        if (auto published = delivery->Publish(&outcome.count, request.wantsFiles ? &outcome.files : nullptr);
            !published) {
            // What did reach the inbox is still this mailbox's, and named.
            std::vector<std::string> placed = std::move(outcome.files);
            outcome = Failed(B_MAIL_DELIVERY_FAILED,
                             "cannot move the messages into the inbox: " + published.Failure().Message());
            outcome.files = std::move(placed);
        }
    } else {
        outcome.reason = result.detail;
    }
    LogEnd(outcome, *delivery, result, request.password);
    return outcome;
}

}  // namespace maild
