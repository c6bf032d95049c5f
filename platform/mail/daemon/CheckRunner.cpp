/*
 * Runs one mail check from the request to its outcome, on the calling thread. RunCheck() works out
 * the mailbox's names and rules, takes the locks, asks whether a login is allowed yet and takes a
 * slot; FetchRounds() then calls Session() once or more, with a single Delivery behind every
 * session. Finish() turns the summed result into the outcome: the UIDL list first, the inbox
 * second, the words last. The UidlStore is shared between a loading thread, the delivery and
 * Finish(), so the load must have ended before Finish() reads it.
 */
#include "CheckRunner.h"

#include "CheckRounds.h"
#include "Delivery.h"
#include "LoginDelays.h"
#include "Log.h"
#include "PasswordSource.h"
#include "MailboxLock.h"
#include "UidlStore.h"

#include <mail/MailKit.h>
#include <mail/MailSettings.h>
#include <posix/Result.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <future>

namespace mail::daemon {

namespace {

// The braces fill CheckOutcome by position (status, count, reason, files, note, mailbox), so a
// field added in the middle of that struct shifts the values here. The count is 0 and the files
// are empty; Finish() puts back what it still knows after using this.
CheckOutcome Failed(status_t status, std::string reason)
{
    return CheckOutcome{status, 0, std::move(reason), {}, {}, {}};
}

// A hostile server could echo the password back, plain or encoded; it never
// reaches the log. (A token check masks its tokens itself.)
std::string Masked(const std::string& text, const mail::Secret& password)
{
    // A span of one element over the caller's secret, so no further copy of the password is made
    // here.
    return log::Masked(text, std::span<const mail::Secret>(&password, 1));
}

// One line for the messages of a kind beyond the named few: a server that
// refuses a million RETRs costs one line, not a million.
void LogSkippedSummary(const mail::pop3::FetchResult& result, bool retr, int32_t count,
                       const mail::Secret& password)
{
    // Entries of the wanted kind are joined with commas, the UIDL only where there is one: message
    // 3 with UIDL a1 and message 7 without give 3 (UIDL "a1"), 7.
    std::string first;
    const mail::pop3::SkippedMessage* example = nullptr;
    for (const mail::pop3::SkippedMessage& m : result.skipped) {
        // A message of differing size belongs to a kind of its own, whatever its retr flag says,
        // so that is tested first.
        if (m.sizeDiffers || m.retr != retr)
            continue;
        // Keeps the first match: its server text stands for all the others in the line.
        example = example != nullptr ? example : &m;
        first += (first.empty() ? "" : ", ") + std::to_string(m.number) +
                 (m.uidl.empty() ? "" : " (UIDL \"" + log::Sanitized(m.uidl) + "\")");
    }
    // The number printed is the caller's counter, not the number of entries walked above. If no
    // entry matched, the quoted text is empty and the null example is not read.
    log::Error("the server refused %s of %d messages, which stay there; the first: %s; it said \"%s\"",
               retr ? "RETR" : "DELE", static_cast<int>(count), first.c_str(),
               example != nullptr ? Masked(example->serverText, password).c_str() : "");
}

// Each kind (refused RETR, refused DELE, differing size) is measured against the limit on its own,
// so a flood of one does not hide a few of another. The comparison is strict: exactly
// kMaxNamedSkipped refusals still get a line each, one more turns the whole kind into a summary.
void LogSkipped(const mail::pop3::FetchResult& result, const mail::Secret& password)
{
    if (result.refusedRetrs > mail::pop3::kMaxNamedSkipped)
        LogSkippedSummary(result, true, result.refusedRetrs, password);
    if (result.refusedDeles > mail::pop3::kMaxNamedSkipped)
        LogSkippedSummary(result, false, result.refusedDeles, password);
    if (result.sizesDiffering > mail::pop3::kMaxNamedSkipped)
        log::Error("%d messages came with another size than listed: stored, and kept on the server",
                   static_cast<int>(result.sizesDiffering));
    // Picks the counter of the entry's own kind, size before retr as in LogSkippedSummary(), and
    // passes over the entry if that kind was summed up above. Both places must sort entries the
    // same way, or a message would be logged twice or not at all.
    for (const mail::pop3::SkippedMessage& m : result.skipped)
        if ((m.sizeDiffers ? result.sizesDiffering
             : m.retr      ? result.refusedRetrs
                           : result.refusedDeles) > mail::pop3::kMaxNamedSkipped)
            continue;  // in its kind's summary line
        else if (m.sizeDiffers)
            log::Error("message %d (UIDL \"%s\") came with %lld bytes where %lld were listed: it is "
                       "stored, and kept on the server, whose message it may not be",
                       static_cast<int>(m.number), log::Sanitized(m.uidl).c_str(),
                       static_cast<long long>(m.receivedSize), static_cast<long long>(m.listedSize));
        else
            log::Error("the server refused %s of message %d (UIDL \"%s\"), which stays there: \"%s\"",
                       m.retr ? "RETR" : "DELE", static_cast<int>(m.number), log::Sanitized(m.uidl).c_str(),
                       Masked(m.serverText, password).c_str());
    if (result.sharedUidls > 0)
        log::Info("%d messages share their UIDL with another; they are told apart by their bytes",
                  static_cast<int>(result.sharedUidls));
}

// Called at the end of Finish(), so a check turned away before its first session has no such line.
// The outcome must be complete by then, since its status, count and note are printed.
void LogEnd(const CheckOutcome& outcome, Delivery& delivery, const mail::pop3::FetchResult& result,
            const mail::Secret& password)
{
    if (!result.mechanism.empty())
        log::Info("signed in with %s", log::Sanitized(result.mechanism).c_str());
    if (!result.signInNote.empty())
        log::Info("sign-in: %s", Masked(result.signInNote, password).c_str());
    if (result.loginDelaySeconds > 0)
        log::Info("the server allows one login every %d seconds (LOGIN-DELAY)",
                  static_cast<int>(result.loginDelaySeconds));
    // The two counts can differ: Committed() is the delivery's own, while outcome.count is what
    // Publish() reported and stays 0 for a baseline or a failed check.
    log::Info("check ended: status 0x%08x, %d committed, %d in the inbox (%lld ms flushing)%s%s%s%s, "
              "server said \"%s\"",
              static_cast<unsigned>(outcome.status), static_cast<int>(delivery.Committed()),
              static_cast<int>(outcome.count), static_cast<long long>(delivery.FlushTime().count()),
              result.detail.empty() ? "" : ": ", result.detail.c_str(), outcome.note.empty() ? "" : "; ",
              outcome.note.c_str(), Masked(result.serverText, password).c_str());
}

CheckOutcome Refused(const MailboxLock::Refusal& refused)
{
    // A busy mailbox and a cancelled wait are ordinary ends and are not logged as errors; a lock
    // that could not be worked with leaves the switch and is.
    switch (refused.kind) {
    case MailboxLock::Refusal::Kind::Busy:
        return Failed(B_MAIL_MAILBOX_IN_USE, "another check of this mailbox has not ended");
    case MailboxLock::Refusal::Kind::Cancelled: return Failed(B_MAIL_CHECK_CANCELLED, "cancelled");
    case MailboxLock::Refusal::Kind::Failed: break;
    }
    log::Error("mailbox lock: %s", refused.why.c_str());
    return Failed(B_MAIL_DAEMON_FAILED, "the mailbox lock: " + refused.why);
}

// The runtime lock, then the root's, within one wait: a daemon of the root
// with another runtime directory waits at the second. Fails with the
// outcome the check ends with.
posix::Result<void, CheckOutcome> LockMailbox(MailboxLock* lock, const MailboxNames& names,
                                              const CheckRequest& request,
                                              std::span<const posix::Watch> cancel)
{
    // The end of the wait is fixed before the first lock, so both locks together get kMailboxWait
    // and not twice that.
    const auto until = std::chrono::steady_clock::now() + kMailboxWait;
    // The first lock goes by the host alone, the second by the held directory of host and port.
    // Both are taken in this order by every check that comes through here, so two checks cannot
    // each hold the lock the other waits for.
    if (auto locked = lock->Acquire(names.lockHost, request.user, kMailboxWait, cancel); !locked)
        return Refused(locked.Failure());
    auto held = Delivery::OpenHeld(request.root, names.mailbox, request.user);
    if (!held) {
        const std::string why = held.Failure().Message();
        log::Error("delivery: %s", why.c_str());
        return Failed(B_MAIL_DELIVERY_FAILED, why);
    }
    // What the first lock left of the wait: after 9 minutes there, 1 minute remains. Rounding up
    // keeps a last fraction of a millisecond from becoming 0, and the max() below turns an
    // overdrawn wait into 0 instead of a negative one.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (auto locked =
            lock->AcquireHeld(held.TakeValue(), std::max(left, std::chrono::milliseconds(0)), cancel);
        !locked)
        return Refused(locked.Failure());
    return {};
}

// Merges three sources: the host's keep rules, the daemon-wide limits and the request's baseline
// flag. The result serves as the starting options for every session of the check.
mail::pop3::FetchOptions OptionsFor(const CheckRequest& request,
                                    const mail::settings::DaemonSettings& settings,
                                    const mail::settings::KeepRules& rules,
                                    std::span<const posix::Watch> cancel)
{
    mail::pop3::FetchOptions options;
    options.keepOnServer = rules.keepOnServer;
    options.listOnly = request.baseline;
    options.skipLargerThan = rules.skipLargerThan;
    options.window = settings.window;
    options.minRateBytes = settings.minRateBytes;
    // The watches are copied into the options, which therefore do not depend on the caller's span.
    options.cancel.assign(cancel.begin(), cancel.end());
    return options;
}

// An empty password: the host's password command's, or the keyring's.
PasswordFound PasswordOf(const CheckRequest& request, const mail::settings::DaemonSettings& settings)
{
    // Host settings that cannot be made count as a missing password: Session() then ends with that
    // status without contacting the server.
    auto host = mail::settings::EffectiveHostSettings(request.host, settings);
    if (!host)
        return PasswordFound{mail::pop3::FetchStatus::NoPassword, {}, "no settings for the host"};
    return FindPassword(request.host, request.user, host.Value(), settings, request.session);
}

// One session with the server; a sign-in is remembered for its LOGIN-DELAY.
mail::pop3::FetchResult Session(const CheckRequest& request, const mail::pop3::ServerSettings& server,
                                const mail::settings::DaemonSettings& settings,
                                const mail::pop3::FetchOptions& options, Delivery& delivery,
                                const mail::pop3::ProgressFn& progress, const SignInFn& signIn,
                                const std::string& loginKey)
{
    // Taken before the password lookup and the connection; this moment, not the session's end, is
    // what RememberLogin() gets below.
    const WallClock::time_point started = WallClock::now();
    mail::pop3::FetchResult result;
    // The token path leaves request.password unused. The other path works on its own copy of the
    // credentials, which is wiped before returning whether or not a fetch took place.
    if (server.auth.UsesToken()) {
        const TokenCheck check{request.host,         server,          settings, request.user,
                               request.deviceSignIn, request.session, signIn};
        result = FetchWithToken(check, options, delivery, progress);
    } else {
        mail::pop3::Credentials credentials{request.user, request.password};
        bool ready = true;
        // The request itself is not changed by a lookup, so a check of several sessions looks an
        // empty password up again for each of them.
        if (credentials.password.Empty()) {
            PasswordFound found = PasswordOf(request, settings);
            log::Info("password of %s: %s", log::Sanitized(request.user).c_str(),
                      log::Sanitized(found.detail).c_str());
            credentials.password = std::move(found.password);
            // If the lookup failed, its status and detail become the session's result and Fetch()
            // is skipped. The mechanism then stays empty, so no login is remembered for a server
            // that was not asked.
            ready = found.status == mail::pop3::FetchStatus::Ok;
            result.status = found.status;
            result.detail = found.detail;
        }
        if (ready)
            result = mail::pop3::Fetch(server, credentials, options, delivery, progress);
        credentials.password.Wipe();
    }
    // A named mechanism is taken as the sign that a sign-in happened. This also runs when the
    // session failed later on, because the server's login delay counts from the login and not from
    // success.
    if (!result.mechanism.empty())
        RememberLogin(loginKey, result.loginDelaySeconds, started);
    return result;
}

// Serves both a settings directory that does not open and a list that does not load. Going on
// without the list would make known messages look new.
CheckOutcome Unusable(const std::string& why)
{
    log::Error("the list of fetched messages is unusable (%s); nothing fetched", why.c_str());
    return Failed(B_MAIL_DELIVERY_FAILED, "the list of fetched messages is unusable: " + why);
}

// What a fetch leaves to do: the UIDL list and the inbox after success,
// the words of the result and the log line.
CheckOutcome Finish(const CheckRequest& request, const mail::settings::KeepRules& rules,
                    const mail::pop3::FetchResult& result, const CheckTotals& totals, UidlStore& uidls,
                    Delivery& delivery, const std::string& loginKey)
{
    // Needs a store whose loading has ended, because the counts below are read from it. After a
    // failed fetch the list is neither pruned nor saved and nothing is published; messages already
    // committed stay held.
    CheckOutcome outcome{StatusForFetch(result.status), 0, {}, {}, {}, {}};
    NoteFacts facts{&result, &totals, rules, delivery.Duplicates(), delivery.Baselined(), request.baseline};
    // With noUidls set there is no listing to compare the remembered UIDLs with, so no renumbering
    // is judged and nothing is pruned; the list is still saved below.
    if (outcome.status == B_OK && rules.keepOnServer && !result.noUidls) {
        facts.renumbered = LooksRenumbered(uidls.LoadedCount(), uidls.LoadedSeen(), result.listedWithUidl);
        // Remembered but not listed this time: 50 loaded and 3 seen again make 47 gone. Both
        // figures are taken before Prune() changes the list.
        facts.rememberedGone = uidls.LoadedCount() - uidls.LoadedSeen();
        uidls.Prune();
    }
    // Saved before Publish(), and so also when publishing then fails: by then the messages are
    // held and come with the next check. A failed save is only logged, and the outcome stays a
    // success.
    if (outcome.status == B_OK && rules.keepOnServer)
        if (posix::Result<> saved = uidls.Save(); !saved)
            log::Error("cannot save the list of fetched messages: %s", saved.Failure().Message().c_str());
    // A baseline fetched nothing, so there is nothing to move. Publish() writes the count straight
    // into the outcome and gets a null list when the client wants no names.
    if (outcome.status == B_OK && !request.baseline) {
        if (auto published = delivery.Publish(&outcome.count, request.wantsFiles ? &outcome.files : nullptr);
            !published) {
            // What did reach the inbox is still this mailbox's, and named.
            std::vector<std::string> placed = std::move(outcome.files);
            // The server has forgotten them: the user must not be told to
            // look there, nor clear the held directory.
            outcome = Failed(B_MAIL_DELIVERY_FAILED,
                             "cannot move the messages into the inbox: " + published.Failure().Message() +
                                 (rules.keepOnServer
                                      ? "; the messages fetched are held and arrive with the next check"
                                      : "; the messages already deleted on the server are held and arrive "
                                        "with the next check"));
            // Failed() replaced the whole outcome, so the names saved above are put back; the
            // count stays 0.
            outcome.files = std::move(placed);
        }
    } else if (outcome.status != B_OK) {
        // The fetch's own detail is the default reason. A login delay overrides it only if the
        // delay is known, since otherwise no time could be named.
        outcome.reason = result.detail;
        // The server refused a sign-in this soon: say when one is allowed.
        if (outcome.status == B_MAIL_LOGIN_DELAY && KnownLoginDelay(loginKey) > 0)
            outcome.reason = LoginNotYet(loginKey, WallClock::now());
    }
    // Asked again because Publish() may have turned a success into a failure, which carries its
    // reason and no note.
    if (outcome.status == B_OK)
        outcome.note = KeepNote(facts);
    // Set after the branches above: a failed Publish() replaced the outcome and would have cleared
    // an earlier value.
    outcome.mailbox = delivery.Key();
    if (facts.renumbered)
        log::Info("the server renumbered its messages: %zu of %zu remembered UIDLs are gone while it "
                  "lists %d; %d of the messages were delivered before and are not delivered again",
                  facts.rememberedGone, uidls.LoadedCount(), static_cast<int>(result.listedWithUidl),
                  static_cast<int>(facts.duplicates));
    // Comes last, when nothing in the outcome changes any more.
    LogEnd(outcome, delivery, result, request.password);
    return outcome;
}

}  // namespace

// Host Pop.Example on port 995 gives the mailbox "pop.example|995" and the lock host
// "pop.example". These strings key stored data, so another format would separate a mailbox from
// its UIDL list and its held messages.
MailboxNames NamesOf(const mail::pop3::ServerSettings& server)
{
    std::string lowered = server.host;
    // The cast to unsigned char is needed: std::tolower() is undefined for negative values, which
    // a plain char above 127 can have.
    for (char& c : lowered)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Two servers on one host (other ports) may hand out the same UIDLs for
    // different messages: the port belongs to the mailbox's identity.
    MailboxNames names;
    names.mailbox = lowered + "|" + std::to_string(mail::pop3::MailboxPort(server));
    // Moved only after the mailbox name was built from it.
    names.lockHost = std::move(lowered);
    return names;
}

status_t StatusForFetch(mail::pop3::FetchStatus status)
{
    using mail::pop3::FetchStatus;
    // There is no default case, so a compiler can warn when a new FetchStatus lacks its code here.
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
    case FetchStatus::SignInUnreachable: return B_MAIL_SIGN_IN_UNREACHABLE;
    case FetchStatus::KeyringLocked: return B_MAIL_KEYRING_LOCKED;
    case FetchStatus::NoPassword: return B_MAIL_NO_PASSWORD;
    case FetchStatus::SignInUnsupported: return B_MAIL_SIGN_IN_UNSUPPORTED;
    case FetchStatus::LoginDelay: return B_MAIL_LOGIN_DELAY;
    }
    // Reached only by a value that none of the cases names; it is reported as a failure, never as
    // B_OK.
    return B_MAIL_PROTOCOL_ERROR;
}

// The order of the steps is the contract: cheap refusals first, then the lock, the login delay,
// the slot and only then the server. Each early return leaves later steps untouched, so a refused
// check costs neither a slot nor a connection.
CheckOutcome RunCheck(const CheckRequest& request, const mail::settings::DaemonSettings& settings,
                      const mail::pop3::ProgressFn& progress, std::span<const posix::Watch> cancel,
                      const SignInFn& signIn, const SlotFn& takeSlot)
{
    auto made = mail::settings::MakeServerSettings(request.host, settings);
    if (!made)
        return Failed(B_MAIL_UNKNOWN_HOST, "the server field is not a host name or host:port");
    const mail::pop3::ServerSettings server = made.TakeValue();
    const MailboxNames names = NamesOf(server);
    const std::string& mailbox = names.mailbox;
    const mail::settings::KeepRules rules = mail::settings::KeepRulesFor(request.host, settings);
    // Refused before any lock is taken or directory opened.
    if (request.baseline && !rules.keepOnServer)
        return Failed(B_MAIL_BAD_SETTINGS, "a baseline needs keep_on_server = yes for this host: without it "
                                           "every message is fetched and deleted");
    // Declared before the UIDL list and the delivery, so it is destroyed after both and covers all
    // their work. If LockMailbox() fails, its outcome is the check's.
    MailboxLock lock;
    TRY(LockMailbox(&lock, names, request, cancel));
    // Asked under the lock: a check queued behind another sees its sign-in.
    const std::string loginKey = mailbox + "\n" + request.user;
    // The key joins host, port and user, so two users of one server have separate delays. A check
    // that is too early ends here, before it takes a slot.
    if (std::string notYet = LoginNotYet(loginKey, WallClock::now()); !notYet.empty()) {
        log::Info("check of %s not sent: %s", log::Sanitized(request.host).c_str(), notYet.c_str());
        return Failed(B_MAIL_LOGIN_DELAY, notYet);
    }
    // An empty takeSlot means no limit. Giving the slot back is the caller's part, after this
    // function has returned.
    if (takeSlot && !takeSlot())
        return Failed(B_MAIL_CHECK_CANCELLED, "cancelled");

    // The loading thread below holds references to this store and to dir. Both are declared before
    // the future, and the last future of a std::async task waits for it when destroyed, so an
    // early return cannot leave the thread with dangling references.
    UidlStore uidls;
    const bool keep = rules.keepOnServer;
    posix::Result<posix::UniqueFd, mail::KitError> dir = posix::UniqueFd();
    std::shared_future<posix::Result<>> loading;
    if (keep) {
        dir = mail::OpenSettingsDir("uidl");
        if (!dir)
            return Unusable(dir.Failure().why);
        // Read while the session connects, signs in and lists: a list of
        // 100000 messages takes about as long as their listing.
        loading = std::async(std::launch::async, [&uidls, &dir, &mailbox, &request] {
                      return uidls.Load(dir.Value().Get(), mailbox, request.user);
                  }).share();
    }
    // Without keep_on_server the delivery gets no store, and the future handed over below is an
    // empty one.
    auto opened = Delivery::Open(request.root, mailbox, request.user, keep ? &uidls : nullptr);
    if (!opened) {
        const std::string why = opened.Failure().Message();
        log::Error("delivery: %s", why.c_str());
        return Failed(B_MAIL_DELIVERY_FAILED, why);
    }
    std::unique_ptr<Delivery> delivery = opened.TakeValue();
    delivery->SetStoreLoading(loading);
    // Skipping duplicates needs the keep rule as well as its own setting. The clock is read once,
    // so every message's age is judged against the same moment.
    delivery->SetKeepPolicy(Delivery::KeepPolicy{request.baseline, rules.keepDays,
                                                 keep && rules.skipDuplicates, std::time(nullptr)});
    const mail::pop3::FetchOptions options = OptionsFor(request, settings, rules, cancel);
    log::Info("check of %s started%s", log::Sanitized(request.host).c_str(),
              request.baseline ? " (a baseline: nothing is fetched)" : "");
    // Every round runs against the same delivery, so its committed, duplicate and baselined counts
    // cover the whole check.
    const SessionFn session = [&](const mail::pop3::FetchOptions& o) {
        return Session(request, server, settings, o, *delivery, progress, signIn, loginKey);
    };
    CheckTotals totals;
    mail::pop3::FetchResult result = FetchRounds(session, options, &totals);
    // Asked even when the sessions failed, because Finish() reads the store that the loading
    // thread fills. A list that did not load outranks whatever the sessions returned.
    if (posix::Result<> loaded = delivery->StoreReady(); !loaded)
        return Unusable(loaded.Failure().Message());  // nothing was fetched or deleted
    LogSkipped(result, request.password);
    // A cut does not make the check fail: it is logged here and handed to Finish() inside totals,
    // for the note.
    if (totals.cut)
        log::Error("a later session of the check failed (status 0x%08x: %s); the rest comes with the "
                   "next check",
                   static_cast<unsigned>(StatusForFetch(totals.cutShort.status)),
                   totals.cutShort.detail.c_str());
    return Finish(request, rules, result, totals, uidls, *delivery, loginKey);
}

}  // namespace mail::daemon
