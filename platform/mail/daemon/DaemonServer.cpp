/*
 * Accepts clients on the daemon's socket and answers each with one check on a thread of its own.
 * Run() polls the socket and the signal descriptor, starts the threads and collects the finished
 * ones; Serve() reads one request, has it checked, runs RunCheck() and sends progress, file names
 * and the result back as frames. The threads share running_, guarded by slotsLock_, and stop_,
 * which the destructor fires to end their waits. The client list is changed only by the thread in
 * Run().
 */
#include "DaemonServer.h"

#include "CheckRunner.h"
#include "Log.h"

#include <mail/DaemonProtocol.h>
#include <mail/settings/DaemonSettings.h>
#include <mail/MailKit.h>
#include <mail/MailSettings.h>
#include <mail/SignInSession.h>
#include <posix/Files.h>
#include <posix/Io.h>
#include <posix/Result.h>
#include <posix/UniqueFd.h>

#include <memory>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>

namespace mail::daemon {

namespace {

// A client that does not read for this long stops getting frames.
constexpr std::chrono::seconds kReplyTimeout{2};
// Progress frames at most this often within one message.
constexpr std::chrono::milliseconds kProgressInterval{100};
// How often the main loop looks at finished clients and the idle time, and
// a waiting client at its slot.
constexpr std::chrono::milliseconds kHousekeeping{1000};
constexpr std::chrono::milliseconds kSlotPoll{100};
// The account record's fields, less their terminators.
constexpr size_t kMaxUserBytes = sizeof(mail_pop_account::pop_name) - 1;
constexpr size_t kMaxPasswordBytes = sizeof(mail_pop_account::pop_password) - 1;
constexpr size_t kMaxHostBytes = sizeof(mail_pop_account::pop_host) - 1;

// Turns the fetch's reports into frames for one client. The first frame that fails marks the
// client as broken for good: later frames are skipped at once instead of each waiting out
// kReplyTimeout, and Serve() sends no result.
class ProgressSender {
public:
    explicit ProgressSender(int fd) : fd_(fd) {}

    void operator()(const mail::pop3::Progress& p)
    {
        auto now = std::chrono::steady_clock::now();
        // A new message number goes out at once, repeats only after the interval: reports for
        // message 3 at 0, 40 and 120 ms send the first and the third, and message 4 at 125 ms is
        // sent. The last bytes of a message may therefore go unreported.
        if (broken_ || (p.message == lastMessage_ && now - lastSent_ < kProgressInterval))
            return;
        BMessage frame(mail::kCheckProgress);
        bool built =
            frame.AddInt32("message", p.message) == B_OK && frame.AddInt32("messages", p.messages) == B_OK &&
            frame.AddInt64("bytes", p.bytes) == B_OK && frame.AddInt64("total_bytes", p.totalBytes) == B_OK;
        // A frame that lacks a field is not sent at all, as || stops before SendFrame().
        broken_ = !built || mail::SendFrame(fd_, frame, posix::Deadline::In(kReplyTimeout)) != B_OK;
        lastMessage_ = p.message;
        lastSent_ = now;
    }
    // A sign-in's frames are few and each one matters: never skipped.
    void SignIn(const SignInNotice& notice)
    {
        if (broken_)
            return;
        BMessage frame(mail::kCheckProgress);
        // The code is added only when there is one, so a client tells the two kinds of sign-in
        // frame apart by the field's presence.
        bool built = frame.AddInt32("state", notice.state) == B_OK &&
                     frame.AddString("url", notice.url) == B_OK &&
                     (notice.code.empty() || frame.AddString("code", notice.code) == B_OK);
        broken_ = !built || mail::SendFrame(fd_, frame, posix::Deadline::In(kReplyTimeout)) != B_OK;
    }
    bool Broken() const { return broken_; }

private:
    // Borrowed: the descriptor belongs to the client's thread, which closes it after Serve()
    // returns.
    int fd_;
    bool broken_ = false;
    // No report has been sent yet, so the first one with a real message number passes the interval
    // test.
    int32_t lastMessage_ = -1;
    std::chrono::steady_clock::time_point lastSent_{};
};

// Two spellings of one directory are one root.
bool SameRoot(const std::string& a, const std::string& b)
{
    posix::Result<std::string> ra = posix::ResolvedPath(a);
    // If the first path does not resolve, its failure is copied and the second lookup is skipped.
    posix::Result<std::string> rb = ra ? posix::ResolvedPath(b) : ra;
    if (ra && rb)
        return ra.Value() == rb.Value();
    // When either path cannot be resolved, only identical spellings match; /a and /a/ then count
    // as different roots.
    return a == b;
}

// The file and line of a settings error, as the user would open it.
std::string SettingsPlace(int line)
{
    std::string path = mail::DaemonSettingsPath();
    if (path.empty())
        path = mail::kDaemonSettingsFile;
    return line > 0 ? path + ", line " + std::to_string(line) : path;
}

// Serve() also calls this when a frame arrived whole but held another kind of request, which is
// why B_OK has a text here.
const char* DropReason(status_t status)
{
    switch (status) {
    case B_BAD_DATA: return "malformed frame";
    case B_OK: return "unknown request";
    case B_TIMED_OUT: return "no request in time";
    case B_CANCELED: return "the daemon stops";
    default: return "closed inside a frame";
    }
}

// The names of the published files, before the result that counts them.
bool SendFiles(int fd, const std::vector<std::string>& files)
{
    // The inner loop advances the index and the outer one only opens frames: with 100 names to a
    // frame, 250 files go as 100, 100 and 50. An empty list sends nothing and counts as success.
    // The deadline is per frame, so a long list is not cut off while the client keeps reading.
    for (size_t at = 0; at < files.size();) {
        BMessage frame(mail::kCheckFiles);
        for (size_t n = 0; n < static_cast<size_t>(mail::kFilesPerFrame) && at < files.size(); ++n) {
            if (frame.AddString("name", files[at++]) != B_OK)
                return false;
        }
        if (mail::SendFrame(fd, frame, posix::Deadline::In(kReplyTimeout)) != B_OK)
            return false;
    }
    return true;
}

// If the names could not all be sent, the result is withheld too, so a client never gets a count
// whose names are incomplete. Refusals use the default and send no names.
void SendResult(int fd, const CheckOutcome& outcome, bool withFiles = false)
{
    if (withFiles && !SendFiles(fd, outcome.files)) {
        log::Error("the client left before the names of its files");
        return;
    }
    BMessage result(mail::kCheckResult);
    // The chain stops at the first field that cannot be added, and sending is its last link, so a
    // partial result does not leave the daemon.
    if (result.AddInt32("status", outcome.status) != B_OK ||
        result.AddInt32("count", outcome.count) != B_OK ||
        result.AddString("reason", outcome.reason) != B_OK ||
        result.AddString("note", outcome.note) != B_OK ||
        (!outcome.mailbox.empty() && result.AddString("mailbox", outcome.mailbox) != B_OK) ||
        mail::SendFrame(fd, result, posix::Deadline::In(kReplyTimeout)) != B_OK)
        log::Error("the client left before the result");
}

// The comparison is exact, including case.
bool IsSessionVariable(std::string_view name)
{
    for (const char* known : mail::kSessionVariables)
        if (name == known)
            return true;
    return false;
}

// The caller's graphical session: only the variables a browser needs, each
// once and of a sane length; anything else is dropped.
mail::oauth::BrowserSession TakeSession(const BMessage& message)
{
    mail::oauth::BrowserSession session;
    // Set even if no entry survives the checks below.
    session.given = true;
    const char* entry = nullptr;
    for (int32 i = 0; message.FindString("session", i, &entry) == B_OK; ++i) {
        std::string_view text(entry);
        // Splits at the first equals sign, so a value may contain more of them. DISPLAY=:0 has 10
        // characters and the sign at 7, which leaves a value of 10 - 7 - 1 = 2.
        size_t eq = text.find('=');
        if (eq == std::string_view::npos || text.size() - eq - 1 > mail::kMaxSessionValueBytes ||
            !IsSessionVariable(text.substr(0, eq)))
            continue;
        std::string name(text.substr(0, eq));
        bool repeated = false;
        // The first entry of a name wins; later ones are dropped without an error.
        for (const auto& [known, value] : session.variables)
            repeated |= known == name;
        if (!repeated)
            session.variables.emplace_back(std::move(name), std::string(text.substr(eq + 1)));
    }
    return session;
}

// The request's account, checked as the kit's record would hold it; fails
// with the outcome to send back.
posix::Result<void, CheckOutcome> TakeRequest(BMessage& message, const std::string& root,
                                              CheckRequest* request)
{
    // Everything is copied out before the checks, because the message is wiped in between and its
    // strings are gone afterwards.
    request->root = message.GetString("root");
    request->user = message.GetString("user");
    request->host = message.GetString("host");
    request->deviceSignIn = message.GetString("sign_in") == "device";
    request->baseline = message.what == mail::kBaselineRequest;
    request->session = TakeSession(message);
    const char* password = nullptr;
    // A request without a password is accepted; the empty one makes the check look it up. The
    // pointer leads into the message, so the Secret has to be made before the wipe.
    if (message.FindString("password", &password) == B_OK)
        request->password = mail::Secret(password);
    // Done before the first refusal, so no path out of here leaves the password in the message.
    message.Wipe();
    if (!SameRoot(request->root, root))
        return CheckOutcome{
            B_MAIL_WRONG_ROOT, 0, "this mail daemon serves the platform root " + root, {}, {}, {}};
    if (request->host.empty())
        return CheckOutcome{B_MAIL_NO_ACCOUNT, 0, "the POP account names no server", {}, {}, {}};
    // Longer fields are refused, not cut: a shortened name or password would be a different
    // account.
    if (request->user.size() > kMaxUserBytes || request->password.Size() > kMaxPasswordBytes ||
        request->host.size() > kMaxHostBytes)
        return CheckOutcome{
            B_MAIL_BAD_CREDENTIALS, 0, "a field is longer than the POP account holds", {}, {}, {}};
    return {};
}

}  // namespace

// The idle time starts with the server, so a daemon that nobody calls also ends. An idleExit of 0
// turns that off.
DaemonServer::DaemonServer(DaemonSocket& socket, std::string root, std::chrono::seconds idleExit)
    : socket_(socket),
      root_(std::move(root)),
      idleExit_(idleExit),
      lastActivity_(std::chrono::steady_clock::now())
{
}

// The threads use this object's members, so all of them must have ended before it goes. The stop
// comes before the joins; otherwise each join would wait for a whole check. Waking the slot
// waiters only saves them the rest of their poll interval.
DaemonServer::~DaemonServer()
{
    stop_.Fire();
    slotFreed_.notify_all();
    for (Client& client : clients_)
        client.thread.Join();
}

int DaemonServer::Run(int signalFd)
{
    for (;;) {
        struct pollfd p[2] = {{socket_.ListenDescriptor(), POLLIN, 0}, {signalFd, POLLIN, 0}};
        // Returns after at most kHousekeeping even if nothing happened, which is what lets the
        // steps below run on a quiet daemon.
        if (!posix::Poll(p, posix::Deadline::In(kHousekeeping)))
            return 1;
        // Looked at before the socket, so no new client is taken once a signal has arrived.
        if (p[1].revents != 0) {
            log::Info("stopping on a signal");
            return 0;
        }
        ReapFinished();
        if (p[0].revents != 0) {
            posix::UniqueFd accepted = socket_.Accept();
            if (accepted.Valid()) {
                lastActivity_ = std::chrono::steady_clock::now();
                // The thread keeps a reference to this entry, so the list must not move its
                // elements, and an entry is erased only after its thread was joined.
                Client& client = clients_.emplace_back();
                // Its own stack: the check's tokens and passwords must not
                // wait there for the next thread that reuses it.
                client.thread.Start(
                    [this, fd = std::make_shared<posix::UniqueFd>(std::move(accepted)), &client] {
                        Serve(fd->Get());
                        // Closed here and not when the entry is reaped, so the client sees the end
                        // of the connection at once.
                        fd->Reset();
                        // Set last, so the join in ReapFinished() has next to nothing left to wait
                        // for.
                        client.done = true;
                    });
            }
        }
        // A running check keeps the daemon alive however long it takes. With 60 seconds and the
        // last client reaped at 100, the exit comes on the first pass at or after 160.
        if (idleExit_.count() > 0 && clients_.empty() &&
            std::chrono::steady_clock::now() - lastActivity_ >= idleExit_) {
            log::Info("no client for %d seconds; exiting", static_cast<int>(idleExit_.count()));
            return 0;
        }
    }
}

// The flag is read before joining, so the main loop does not block on a check still under way.
void DaemonServer::ReapFinished()
{
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (!it->done) {
            ++it;
            continue;
        }
        it->thread.Join();
        it = clients_.erase(it);
        // Idle time counts from the end of a client, not from its arrival.
        lastActivity_ = std::chrono::steady_clock::now();
    }
}

// Returns true with running_ raised, and the caller then owes one GiveSlot(). The limit comes from
// the client's own settings snapshot, so after an edit waiting clients may measure the same
// counter against different limits.
bool DaemonServer::TakeSlot(int maxChecks, int clientFd)
{
    const posix::Watch cancel[] = {stop_.AsWatch(), {clientFd, POLLRDHUP}};
    std::unique_lock lock(slotsLock_);
    while (running_ >= maxChecks) {
        // The timeout is needed because a client that hangs up does not signal the condition
        // variable. A wakeup spent on a client that then leaves delays the others by no more than
        // one interval, since they look again by themselves.
        slotFreed_.wait_for(lock, kSlotPoll);
        if (posix::AnyReady(cancel))
            return false;
    }
    ++running_;
    return true;
}

void DaemonServer::GiveSlot()
{
    {
        // The lock is released before the notification, so the woken thread does not run into it.
        std::lock_guard lock(slotsLock_);
        --running_;
    }
    slotFreed_.notify_one();
}

void DaemonServer::Serve(int fd)
{
    // Only the daemon's stop is watched while the request is read; a client that leaves shows in
    // the status of ReceiveFrame().
    const posix::Watch stop[] = {stop_.AsWatch()};
    BMessage message;
    status_t status = mail::ReceiveFrame(fd, &message, posix::Deadline::In(mail::kRequestTimeout), stop);
    if (status != B_OK || (message.what != mail::kCheckRequest && message.what != mail::kBaselineRequest)) {
        // Even a request of an unknown kind may carry a password.
        message.Wipe();
        // A client that closes without a word is the kit asking whether a
        // daemon answers: nothing to report.
        if (status != B_ENTRY_NOT_FOUND)
            log::Error("dropped a client: %s", DropReason(status));
        return;
    }
    // Both flags are read before TakeRequest(), which wipes the message.
    const bool wantsProgress = message.GetBool("progress", false);
    const bool wantsFiles = message.GetBool("files", false);
    CheckRequest request;
    request.wantsFiles = wantsFiles;
    if (auto taken = TakeRequest(message, root_, &request); !taken) {
        log::Error("refused a request: %s", taken.Failure().reason.c_str());
        SendResult(fd, taken.Failure());
        return;
    }
    // Everything a check uses is read once at its start: later edits of
    // the settings affect the next check only.
    mail::settings::DaemonSettings settings;
    if (auto parse = mail::settings::LoadDaemonSettings(&settings); !parse) {
        const mail::SettingsError& refused = parse.Failure();
        log::Error("daemon settings, line %d: %s", refused.line, refused.error.c_str());
        SendResult(
            fd, CheckOutcome{
                    B_MAIL_BAD_SETTINGS, 0, SettingsPlace(refused.line) + ": " + refused.error, {}, {}, {}});
        return;
    }
    // Declared before the callbacks that hold references to it, and used until after the check.
    ProgressSender sender(fd);
    mail::pop3::ProgressFn progress;
    if (wantsProgress)
        progress = [&sender](const mail::pop3::Progress& p) { sender(p); };
    const posix::Watch cancel[] = {stop_.AsWatch(), {fd, POLLRDHUP}};
    // Sign-in frames go to every client: one that asked for no progress
    // still waits on a browser or a code.
    bool slot = false;
    // The slot flag records whether TakeSlot() succeeded. It stays false when the check ends
    // before asking or is cancelled while waiting, and then nothing may be given back.
    CheckOutcome outcome = RunCheck(
        request, settings, progress, cancel, [&sender](const SignInNotice& notice) { sender.SignIn(notice); },
        [&] { return slot = TakeSlot(settings.maxChecks, fd); });
    request.password.Wipe();
    // Given back before the reply, so a client that reads slowly does not keep another check
    // waiting.
    if (slot)
        GiveSlot();
    // After a failed send the stream may have stopped inside a frame, and a result behind it could
    // not be read.
    if (!sender.Broken())
        SendResult(fd, outcome, wantsFiles);
}

}  // namespace mail::daemon
