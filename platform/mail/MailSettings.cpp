#include <mail/MailSettings.h>

#include <app/Message.h>
#include <posix/AtomicFile.h>
#include <posix/OwnDirectory.h>
#include <storage/Entry.h>
#include <storage/PlatformPath.h>

#include <cerrno>
#include <cstring>
#include <string.h>

namespace mail {

namespace {

constexpr uint32 kAccountsWhat = 0x4D504F50;  // 'MPOP'
constexpr unsigned kPrivateFileMode = 0600;
const char* const kAccountsFile = "pop_accounts";

// Looks no further than `width` bytes, so a field filled to its end without a NUL gives false
// instead of a read beyond it.
bool Terminated(const char* field, size_t width)
{
    return std::memchr(field, '\0', width) != nullptr;
}

// The record as earlier versions saved it: user name and password of 32
// bytes. Read so that settings saved before stay usable; never written.
struct ClassicPopAccount {
    char pop_name[32];
    char pop_password[32];
    char pop_host[64];
    char real_name[128];
    char reply_to[128];
    int32 days;
    int32 interval;
    int32 begin_time;
    int32 end_time;
};
static_assert(sizeof(ClassicPopAccount) == 400, "the classic record is 400 bytes");

// A saved record of either layout, widened to the current one.
bool TakeRecord(const void* data, ssize_t size, mail_pop_account* account)
{
    std::memset(account, 0, sizeof *account);
    if (size == static_cast<ssize_t>(sizeof(mail_pop_account))) {
        std::memcpy(account, data, sizeof *account);
        return true;
    }
    if (size != static_cast<ssize_t>(sizeof(ClassicPopAccount)))
        return false;
    ClassicPopAccount classic;
    std::memcpy(&classic, data, sizeof classic);
    const bool terminated = Terminated(classic.pop_name, sizeof classic.pop_name) &&
                            Terminated(classic.pop_password, sizeof classic.pop_password);
    if (terminated) {
        std::memcpy(account->pop_name, classic.pop_name, sizeof classic.pop_name);
        std::memcpy(account->pop_password, classic.pop_password, sizeof classic.pop_password);
    }
    std::memcpy(account->pop_host, classic.pop_host, sizeof classic.pop_host);
    std::memcpy(account->real_name, classic.real_name, sizeof classic.real_name);
    std::memcpy(account->reply_to, classic.reply_to, sizeof classic.reply_to);
    account->days = classic.days;
    account->interval = classic.interval;
    account->begin_time = classic.begin_time;
    account->end_time = classic.end_time;
    ::explicit_bzero(&classic, sizeof classic);
    return terminated;
}

}  // namespace

std::string MailSettingsDir()
{
    return storage::RootPath("home/config/settings/Mail");
}

std::string InboxDir()
{
    return storage::RootPath("home/mail/in");
}

std::string DaemonSettingsPath()
{
    std::string dir = MailSettingsDir();
    // An unknown root stays an empty string; joining regardless would give "/mail_daemon.conf", a
    // file in the system's root directory.
    return dir.empty() ? dir : dir + "/" + kDaemonSettingsFile;
}

posix::Result<posix::UniqueFd, KitError> OpenSettingsDir(std::string_view sub)
{
    std::string root = storage::PlatformRoot();
    if (root.empty())
        return KitError{B_NO_INIT, "the platform root is unknown (set BEOS_ROOT or HOME)"};
    std::string relative = "home/config/settings/Mail";
    if (!sub.empty())
        relative += "/" + std::string(sub);
    if (posix::Result<> made = storage::MakeDirectories(root, posix::kPrivateDirMode); !made)
        return KitError{storage::StatusFromErrno(made.Failure().code), made.Failure().Message()};
    posix::Result<posix::UniqueFd> dir =
        posix::OpenOwnDirectory(root, relative, posix::kPrivateDirMode, false);
    if (dir)
        return dir.TakeValue();
    const int error = dir.Failure().code;
    const bool refused = error == EPERM || error == ELOOP || error == ENOTDIR;
    return KitError{refused ? B_NOT_ALLOWED : storage::StatusFromErrno(error), dir.Failure().Message()};
}

bool IsWellFormed(const mail_pop_account& a)
{
    return Terminated(a.pop_name, sizeof a.pop_name) && Terminated(a.pop_password, sizeof a.pop_password) &&
           Terminated(a.pop_host, sizeof a.pop_host) && Terminated(a.real_name, sizeof a.real_name) &&
           Terminated(a.reply_to, sizeof a.reply_to);
}

status_t LoadPopAccounts(std::map<int32, mail_pop_account>* accounts)
{
    accounts->clear();
    auto dir = OpenSettingsDir();
    if (!dir)
        return dir.Failure().status;
    posix::Result<std::string> read =
        posix::ReadFileAt(dir.Value().Get(), kAccountsFile, kMaxSettingsFileBytes);
    if (!read)
        return read.Failure().code == ENOENT ? B_OK : storage::StatusFromErrno(read.Failure().code);
    std::string& bytes = read.Value();
    BMessage message;
    status_t parsed = message.Unflatten(bytes.data(), bytes.size());
    ::explicit_bzero(bytes.data(), bytes.size());
    if (parsed != B_OK || message.what != kAccountsWhat)
        return B_BAD_DATA;
    int32 n = message.CountValues("index");
    if (n != message.CountValues("account"))
        return B_BAD_DATA;
    for (int32 i = 0; i < n; ++i) {
        int32 index = -1;
        const void* data = nullptr;
        ssize_t size = 0;
        if (message.FindInt32("index", i, &index) != B_OK || index < 0 || index >= kMaxPopAccounts ||
            message.FindData("account", B_RAW_TYPE, i, &data, &size) != B_OK)
            return B_BAD_DATA;
        mail_pop_account account;
        if (!TakeRecord(data, size, &account) || !IsWellFormed(account)) {
            ::explicit_bzero(&account, sizeof account);
            return B_BAD_DATA;
        }
        (*accounts)[index] = account;
        ::explicit_bzero(&account, sizeof account);
    }
    message.Wipe();
    return B_OK;
}

// Indices must lie in 0 to 15 and the texts be terminated: neither is checked here, and loading
// refuses the file otherwise.
status_t SavePopAccounts(const std::map<int32, mail_pop_account>& accounts)
{
    auto dir = OpenSettingsDir();
    if (!dir)
        return dir.Failure().status;
    BMessage message(kAccountsWhat);
    for (const auto& [index, account] : accounts) {
        if (message.AddInt32("index", index) != B_OK ||
            message.AddData("account", B_RAW_TYPE, &account, sizeof account) != B_OK)
            return B_NO_MEMORY;
    }
    std::vector<uint8> flat = message.Flatten();
    message.Wipe();
    std::string_view contents(reinterpret_cast<const char*>(flat.data()), flat.size());
    auto written = posix::WriteFileAt(dir.Value().Get(), kAccountsFile, contents, {kPrivateFileMode});
    ::explicit_bzero(flat.data(), flat.size());
    return written ? B_OK : storage::StatusFromErrno(written.Failure().code);
}

}  // namespace mail
