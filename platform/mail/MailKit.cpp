#include <mail/MailKit.h>

#include <mail/DaemonProtocol.h>
#include <mail/MailSettings.h>

#include <map>
#include <mutex>
#include <unistd.h>

namespace {

// A queued check waits for the one before it, so the kit waits long for a
// first word; while the check runs the daemon reports at least per message.
constexpr std::chrono::minutes kCheckIdleTimeout{30};
constexpr std::chrono::seconds kRequestTimeout{5};

std::mutex gAccountsLock;
std::map<int32, mail_pop_account> gUnsaved;  // set without save, this process only

class Descriptor {
public:
    explicit Descriptor(int fd) : fFd(fd) {}
    ~Descriptor()
    {
        if (fFd >= 0)
            ::close(fFd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fFd; }

private:
    int fFd;
};

mail_check_progress ProgressOf(const BMessage& m)
{
    mail_check_progress p;
    p.message = m.GetInt32("message", 0);
    p.messages = m.GetInt32("messages", 0);
    p.bytes = m.GetInt64("bytes", 0);
    p.total_bytes = m.GetInt64("total_bytes", 0);
    return p;
}

// Reads the daemon's frames until its result; progress goes to the hook.
status_t AwaitResult(int fd, int32* count, const mail_progress_hook& progress)
{
    for (;;) {
        BMessage reply;
        if (mail::ReceiveFrame(fd, &reply, std::chrono::steady_clock::now() + kCheckIdleTimeout) != B_OK)
            return B_MAIL_DAEMON_FAILED;
        if (reply.what == mail::kCheckProgress) {
            if (progress)
                progress(ProgressOf(reply));
            continue;
        }
        int32 status = 0;
        if (reply.what != mail::kCheckResult || reply.FindInt32("status", &status) != B_OK)
            return B_MAIL_DAEMON_FAILED;
        int32 n = reply.GetInt32("count", 0);
        if (status == B_OK && n < 0)
            return B_MAIL_DAEMON_FAILED;
        *count = status == B_OK ? n : 0;
        return status;
    }
}

}  // namespace

status_t set_pop_account(const mail_pop_account* account, int32 index, bool save)
{
    if (account == nullptr || index < 0 || index >= mail::kMaxPopAccounts ||
        !mail::IsWellFormed(*account))
        return B_BAD_VALUE;
    std::lock_guard lock(gAccountsLock);
    if (!save) {
        gUnsaved[index] = *account;
        return B_OK;
    }
    std::map<int32, mail_pop_account> accounts;
    // A damaged file is replaced rather than kept: the account given now is
    // what the caller wants saved.
    (void)mail::LoadPopAccounts(&accounts);
    accounts[index] = *account;
    status_t status = mail::SavePopAccounts(accounts);
    if (status == B_OK)
        gUnsaved.erase(index);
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
    if (count == nullptr)
        return B_BAD_VALUE;
    *count = 0;
    Descriptor fd(mail::ConnectToDaemon());
    if (fd.Get() < 0)
        return B_MAIL_NO_DAEMON;
    BMessage request(mail::kCheckRequest);
    if (request.AddBool("progress", static_cast<bool>(progress)) != B_OK)
        return B_NO_MEMORY;
    if (mail::SendFrame(fd.Get(), request, std::chrono::steady_clock::now() + kRequestTimeout) != B_OK)
        return B_MAIL_NO_DAEMON;
    return AwaitResult(fd.Get(), count, progress);
}

// The application kit calls this when an application starts (a weak
// reference there): it lives beside check_for_mail so that every program
// that checks mail links it.
extern "C" void corvane_platform_launch_services(void)
{
    (void)mail_daemon_ensure_running();
}
