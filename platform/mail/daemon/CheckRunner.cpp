#include "CheckRunner.h"

#include "Delivery.h"
#include "Log.h"
#include "UidlStore.h"

#include <mail/DaemonSettings.h>
#include <mail/MailKit.h>
#include <mail/MailSettings.h>

#include <cstring>
#include <optional>

namespace maild {

namespace {

// Everything a check uses, read once at its start: later edits of the
// settings affect the next check only.
struct Snapshot {
    mail_pop_account account;
    mail::DaemonSettings settings;
    mail::ServerSettings server;
};

std::optional<Snapshot> TakeSnapshot(status_t* status)
{
    Snapshot s;
    std::map<int32, mail_pop_account> accounts;
    if (mail::LoadPopAccounts(&accounts) != B_OK) {
        daemon_log::Error("the POP account settings cannot be read");
        *status = B_MAIL_BAD_SETTINGS;
        return std::nullopt;
    }
    auto it = accounts.find(0);
    if (it == accounts.end() || it->second.pop_host[0] == '\0') {
        *status = B_MAIL_NO_ACCOUNT;
        return std::nullopt;
    }
    s.account = it->second;
    mail::SettingsParse parse = mail::LoadDaemonSettings(&s.settings);
    if (!parse.ok) {
        daemon_log::Error("daemon settings, line %d: %s", parse.line, parse.error.c_str());
        *status = B_MAIL_BAD_SETTINGS;
        return std::nullopt;
    }
    if (!mail::MakeServerSettings(s.account.pop_host, s.settings, &s.server)) {
        *status = B_MAIL_UNKNOWN_HOST;
        return std::nullopt;
    }
    return s;
}

void WipeAccount(mail_pop_account* account)
{
    volatile char* p = account->pop_password;
    for (size_t i = 0; i < sizeof account->pop_password; ++i)
        p[i] = 0;
}

void LogEnd(const CheckOutcome& outcome, const Delivery& delivery, mail::FetchResult& result,
            const std::string& password)
{
    // A hostile server could echo the password back; it never reaches the log.
    for (size_t at; !password.empty() && (at = result.serverText.find(password)) != std::string::npos;)
        result.serverText.replace(at, password.size(), "***");
    daemon_log::Info("check ended: status 0x%08x, %d delivered (%lld ms flushing), server said \"%s\"",
                     static_cast<unsigned>(outcome.status), static_cast<int>(delivery.Committed()),
                     static_cast<long long>(delivery.FlushTime().count()),
                     daemon_log::Sanitized(result.serverText).c_str());
    if (delivery.LastError() != 0)
        daemon_log::Error("delivery: %s", std::strerror(delivery.LastError()));
}

}  // namespace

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
    }
    return B_MAIL_PROTOCOL_ERROR;
}

CheckOutcome RunCheck(const mail::ProgressFn& progress)
{
    CheckOutcome outcome;
    std::optional<Snapshot> snapshot = TakeSnapshot(&outcome.status);
    if (!snapshot)
        return outcome;
    const mail::ServerSettings& server = snapshot->server;
    mail::Credentials credentials{snapshot->account.pop_name, snapshot->account.pop_password};
    WipeAccount(&snapshot->account);

    // Two servers on one host (other ports) may hand out the same UIDLs for
    // different messages: the port belongs to the mailbox's identity.
    std::string mailbox = server.host + "|" + std::to_string(server.port);
    UidlStore uidls;
    bool keep = snapshot->settings.keepOnServer;
    if (keep && !uidls.Load(mail::MailSettingsDir() + "/uidl", mailbox, credentials.user)) {
        daemon_log::Error("the list of fetched messages is damaged; not fetching");
        outcome.status = B_MAIL_DELIVERY_FAILED;
        return outcome;
    }
    std::string error;
    std::unique_ptr<Delivery> delivery =
        Delivery::Open(mail::InboxDir(), mail::PartialDeliveryDir(), mailbox,
                       credentials.user, keep ? &uidls : nullptr, &error);
    if (!delivery) {
        daemon_log::Error("delivery: %s", error.c_str());
        outcome.status = B_MAIL_DELIVERY_FAILED;
        return outcome;
    }
    mail::FetchOptions options;
    options.keepOnServer = keep;
    options.window = snapshot->settings.window;
    daemon_log::Info("check of %s started", daemon_log::Sanitized(server.host).c_str());
    mail::FetchResult result = mail::Fetch(server, credentials, options, *delivery, progress);
    if (result.status == mail::FetchStatus::Ok && keep) {
        uidls.Prune();
        if (uidls.Save() != 0)
            daemon_log::Error("cannot save the list of fetched messages");
    }
    outcome.status = StatusForFetch(result.status);
    outcome.count = outcome.status == B_OK ? delivery->Committed() : 0;
    LogEnd(outcome, *delivery, result, credentials.password);
    return outcome;
}

}  // namespace maild
