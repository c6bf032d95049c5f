#include <mail/MailKit.h>

#include <mail/CheckCancel.h>
#include <mail/DaemonProtocol.h>
#include <mail/InboxRecord.h>
#include <mail/MailSettings.h>
#include <mail/SignInSession.h>
#include <posix/UniqueFd.h>
#include <storage/PlatformPath.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string.h>

namespace {

// A queued check waits for the one before it, so the kit waits long for a
// first word; while the check runs the daemon reports at least per message.
constexpr std::chrono::minutes kCheckIdleTimeout{30};

std::mutex gAccountsLock;
std::map<int32, mail_pop_account> gUnsaved;  // set without save, this process only
std::map<int32, mail_pop_account> gLastSet;  // as this process last set it, saved or not

// How a check ended, as the last-check calls report it; set in one place,
// when a check_for_mail returns.
struct CheckEnd {
    status_t status = B_OK;
    int32 count = 0;      // 0 unless status is B_OK
    std::string reason;   // our own words on a failure, or empty
    std::string note;     // the daemon's words on what stayed on the server
    std::string mailbox;  // the mailbox's key, or empty
};

thread_local CheckEnd tLastCheck;

// A check that ended before the daemon gave its result.
struct CheckFailure {
    status_t status;
    std::string reason;  // our own words, or empty
};

// The strings of `m` must outlive the record.
mail_check_progress ProgressOf(const BMessage& m)
{
    mail_check_progress p;
    p.message = m.GetInt32("message", 0);
    p.messages = m.GetInt32("messages", 0);
    p.bytes = m.GetInt64("bytes", 0);
    p.total_bytes = m.GetInt64("total_bytes", 0);
    p.state = m.GetInt32("state", B_MAIL_CHECK_FETCHING);
    if (m.FindString("url", &p.sign_in_url) != B_OK)
        p.sign_in_url = "";
    if (m.FindString("code", &p.sign_in_code) != B_OK)
        p.sign_in_code = "";
    return p;
}

// A name the daemon may give for a file of the inbox: one leaf, nothing
// that leads elsewhere.
bool IsPlainLeaf(const std::string& name)
{
    return !name.empty() && name.size() <= NAME_MAX && name != "." && name != ".." &&
           name.find('/') == std::string::npos;
}

// Takes the names of a kCheckFiles frame into `files` (when given); fails
// for one that is not a leaf.
posix::Result<void, CheckFailure> TakeFiles(const BMessage& frame, std::vector<std::string>* files)
{
    const char* name = nullptr;
    for (int32 i = 0; frame.FindString("name", i, &name) == B_OK; ++i) {
        if (!IsPlainLeaf(name))
            return CheckFailure{B_MAIL_DAEMON_FAILED, "the mail daemon named a file outside the inbox"};
        if (files != nullptr)
            files->emplace_back(name);
    }
    return {};
}

// The daemon's kCheckResult frame, checked against the names it sent.
posix::Result<CheckEnd, CheckFailure> ResultOf(const BMessage& reply, const std::vector<std::string>* files)
{
    int32 status = 0;
    if (reply.what != mail::kCheckResult || reply.FindInt32("status", &status) != B_OK)
        return CheckFailure{B_MAIL_DAEMON_FAILED, "the mail daemon sent no result"};
    int32 n = reply.GetInt32("count", 0);
    if (status == B_OK && n < 0)
        return CheckFailure{B_MAIL_DAEMON_FAILED, {}};
    if (status == B_OK && files != nullptr && files->size() != static_cast<size_t>(n)) {
        // A daemon started before an upgrade names none; its files lie
        // in the inbox, and the caller cannot tell which they are.
        return CheckFailure{B_MAIL_DAEMON_FAILED,
                            files->empty() ? "the running mail daemon does not name its files (one older "
                                             "than this program: stop it, the next check starts anew)"
                                           : "the mail daemon named another number of files than it counted"};
    }
    CheckEnd end{status, status == B_OK ? n : 0, reply.GetString("reason"), reply.GetString("note"),
                 reply.GetString("mailbox")};
    if (!mail::IsMailboxKey(end.mailbox))
        end.mailbox.clear();
    return end;
}

// Reads the daemon's frames until its result; progress goes to the hook,
// the names of the published files into `files` (when given).
posix::Result<CheckEnd, CheckFailure> AwaitResult(int fd, const mail_progress_hook& progress,
                                                  std::vector<std::string>* files,
                                                  const posix::Trigger& cancelled)
{
    const posix::Watch cancel[] = {cancelled.AsWatch()};
    for (;;) {
        BMessage reply;
        status_t received = mail::ReceiveFrame(fd, &reply, posix::Deadline::In(kCheckIdleTimeout), cancel);
        if (received == B_CANCELED)
            return CheckFailure{B_MAIL_CHECK_CANCELLED, {}};  // closing the socket tells the daemon
        if (received != B_OK)
            return CheckFailure{B_MAIL_DAEMON_FAILED, "the mail daemon went away during the check"};
        if (reply.what == mail::kCheckProgress) {
            if (progress)
                progress(ProgressOf(reply));
        } else if (reply.what == mail::kCheckFiles) {
            TRY(TakeFiles(reply, files));
        } else {
            return ResultOf(reply, files);
        }
    }
}

// POP account 0 as this process last set it, else as the root holds it.
// It is filled in place: a password has one copy for the caller to wipe.
posix::Result<void, CheckFailure> AccountToCheck(mail_pop_account* account)
{
    {
        std::lock_guard lock(gAccountsLock);
        if (auto it = gLastSet.find(0); it != gLastSet.end()) {
            *account = it->second;
            return {};
        }
    }
    std::map<int32, mail_pop_account> accounts;
    if (mail::LoadPopAccounts(&accounts) != B_OK)
        return CheckFailure{B_MAIL_BAD_SETTINGS, "the POP account settings cannot be read: " +
                                                     mail::MailSettingsDir() + "/pop_accounts"};
    auto it = accounts.find(0);
    if (it == accounts.end())
        return CheckFailure{B_MAIL_NO_ACCOUNT, {}};
    *account = it->second;
    ::explicit_bzero(it->second.pop_password, sizeof it->second.pop_password);
    return {};
}

// The caller's graphical session, for a sign-in in the browser.
status_t AddSession(BMessage* request)
{
    for (const char* name : mail::kSessionVariables) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0' || std::strlen(value) > mail::kMaxSessionValueBytes)
            continue;
        if (status_t status = request->AddString("session", std::string(name) + "=" + value); status != B_OK)
            return status;
    }
    return B_OK;
}

posix::Result<void, CheckFailure> SendRequest(int fd, const mail_pop_account& account, bool progress,
                                              bool files, const mail_check_options& options)
{
    BMessage request(options.baseline ? mail::kBaselineRequest : mail::kCheckRequest);
    status_t status = request.AddString("root", storage::PlatformRoot());
    if (status == B_OK)
        status = request.AddString("user", account.pop_name);
    if (status == B_OK)
        status = request.AddString("password", account.pop_password);
    if (status == B_OK)
        status = request.AddString("host", account.pop_host);
    if (status == B_OK)
        status = request.AddBool("progress", progress);
    if (status == B_OK)
        status = request.AddBool("files", files);
    if (status == B_OK)
        status = request.AddString("sign_in", options.device_sign_in ? "device" : "browser");
    if (status == B_OK)
        status = AddSession(&request);
    if (status == B_OK)
        status = mail::SendFrame(fd, request, posix::Deadline::In(mail::kRequestTimeout));
    request.Wipe();
    if (status != B_OK)
        return CheckFailure{B_MAIL_NO_DAEMON, "the mail daemon did not take the request"};
    return {};
}

posix::Result<posix::UniqueFd, CheckFailure> Connect()
{
    posix::Result<posix::UniqueFd> connected = mail::ConnectToDaemon();
    if (!connected)
        return CheckFailure{B_MAIL_NO_DAEMON, connected.Failure().Message()};
    return connected.TakeValue();
}

// One check of `given`, or of POP account 0 when it is null.
posix::Result<CheckEnd, CheckFailure> RunCheck(const mail_pop_account* given,
                                               const mail_progress_hook& progress,
                                               std::vector<std::string>* files,
                                               const mail_check_options& options)
{
    std::shared_ptr<posix::Trigger> cancelled = mail::CurrentCheckCancel();
    if (cancelled->Fired())
        return CheckFailure{B_MAIL_CHECK_CANCELLED, {}};
    posix::UniqueFd fd = TRY(Connect());
    mail_pop_account account;
    if (given != nullptr)
        account = *given;
    else
        TRY(AccountToCheck(&account));
    if (account.pop_host[0] == '\0') {
        ::explicit_bzero(&account, sizeof account);
        return CheckFailure{B_MAIL_NO_ACCOUNT, {}};
    }
    auto sent = SendRequest(fd.Get(), account, static_cast<bool>(progress), files != nullptr, options);
    ::explicit_bzero(&account, sizeof account);
    TRY(std::move(sent));
    return AwaitResult(fd.Get(), progress, files, *cancelled);
}

// The check behind every check_for_mail, and the one place that records
// how it ended for the last-check calls.
status_t CheckAccount(const mail_pop_account* given, int32* count, const mail_progress_hook& progress,
                      std::vector<std::string>* files, const mail_check_options& options)
{
    if (count == nullptr)
        return B_BAD_VALUE;
    *count = 0;
    if (files != nullptr)
        files->clear();
    auto run = RunCheck(given, progress, files, options);
    if (run) {
        tLastCheck = run.TakeValue();
    } else {
        CheckFailure failed = run.TakeFailure();
        tLastCheck = CheckEnd{failed.status, 0, std::move(failed.reason), {}, {}};
    }
    if (tLastCheck.status != B_OK && tLastCheck.status != B_MAIL_DELIVERY_FAILED && files != nullptr)
        files->clear();
    *count = tLastCheck.count;
    return tLastCheck.status;
}

}  // namespace

status_t set_pop_account(const mail_pop_account* account, int32 index, bool save)
{
    if (account == nullptr || index < 0 || index >= mail::kMaxPopAccounts || !mail::IsWellFormed(*account))
        return B_BAD_VALUE;
    std::lock_guard lock(gAccountsLock);
    if (!save) {
        gUnsaved[index] = *account;
        gLastSet[index] = *account;
        return B_OK;
    }
    std::map<int32, mail_pop_account> accounts;
    // A damaged file is replaced rather than kept: the account given now is
    // what the caller wants saved.
    if (mail::LoadPopAccounts(&accounts) != B_OK)
        accounts.clear();
    accounts[index] = *account;
    status_t status = mail::SavePopAccounts(accounts);
    if (status == B_OK) {
        gUnsaved.erase(index);
        gLastSet[index] = *account;
    }
    for (auto& [i, a] : accounts)
        ::explicit_bzero(a.pop_password, sizeof a.pop_password);
    return status;
}

status_t get_pop_account(mail_pop_account* account, int32 index)
{
    if (account == nullptr || index < 0 || index >= mail::kMaxPopAccounts)
        return B_BAD_VALUE;
    std::lock_guard lock(gAccountsLock);
    if (auto it = gUnsaved.find(index); it != gUnsaved.end()) {
        *account = it->second;
        return B_OK;
    }
    std::map<int32, mail_pop_account> accounts;
    if (status_t status = mail::LoadPopAccounts(&accounts); status != B_OK)
        return status;
    auto it = accounts.find(index);
    if (it == accounts.end())
        return B_BAD_INDEX;
    *account = it->second;
    return B_OK;
}

status_t check_for_mail(int32* count)
{
    return check_for_mail(count, mail_progress_hook());
}

status_t check_for_mail(int32* count, const mail_progress_hook& progress)
{
    return CheckAccount(nullptr, count, progress, nullptr, mail_check_options());
}

status_t check_for_mail(int32* count, const mail_progress_hook& progress, const mail_check_options& options)
{
    return CheckAccount(nullptr, count, progress, nullptr, options);
}

status_t check_for_mail_account(const mail_pop_account* account, int32* count,
                                const mail_progress_hook& progress, std::vector<std::string>* files)
{
    if (account == nullptr || !mail::IsWellFormed(*account))
        return B_BAD_VALUE;
    return CheckAccount(account, count, progress, files, mail_check_options());
}

status_t check_for_mail_account(const mail_pop_account* account, int32* count,
                                const mail_progress_hook& progress, std::vector<std::string>* files,
                                const mail_check_options& options)
{
    if (account == nullptr || !mail::IsWellFormed(*account))
        return B_BAD_VALUE;
    return CheckAccount(account, count, progress, files, options);
}

const char* mail_last_check_reason()
{
    return tLastCheck.reason.c_str();
}

const char* mail_last_check_note()
{
    return tLastCheck.note.c_str();
}

const char* mail_last_check_mailbox()
{
    return tLastCheck.mailbox.c_str();
}
