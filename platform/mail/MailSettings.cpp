#include <mail/MailSettings.h>

#include <app/Message.h>
#include <storage/AtomicFile.h>
#include <storage/Entry.h>
#include <storage/PlatformPath.h>

#include <cerrno>
#include <cstring>

namespace mail {

namespace {

constexpr uint32 kAccountsWhat = 0x4D504F50;  // 'MPOP'
constexpr unsigned kPrivateFileMode = 0600;
constexpr unsigned kPrivateDirMode = 0700;
const char* const kAccountsFile = "pop_accounts";

bool Terminated(const char* field, size_t width)
{
    return std::memchr(field, '\0', width) != nullptr;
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

std::string PartialDeliveryDir()
{
    return storage::RootPath("home/mail/partial");
}

std::string DaemonSettingsPath()
{
    std::string dir = MailSettingsDir();
    return dir.empty() ? dir : dir + "/mail_daemon.conf";
}

bool IsWellFormed(const mail_pop_account& a)
{
    return Terminated(a.pop_name, sizeof a.pop_name) &&
           Terminated(a.pop_password, sizeof a.pop_password) &&
           Terminated(a.pop_host, sizeof a.pop_host) &&
           Terminated(a.real_name, sizeof a.real_name) &&
           Terminated(a.reply_to, sizeof a.reply_to);
}

status_t LoadPopAccounts(std::map<int32, mail_pop_account>* accounts)
{
    accounts->clear();
    std::string dir = MailSettingsDir();
    if (dir.empty())
        return B_NO_INIT;
    std::string bytes;
    int error = storage::ReadWholeFile(dir + "/" + kAccountsFile, kMaxSettingsFileBytes, &bytes);
    if (error == ENOENT)
        return B_OK;
    if (error != 0)
        return storage::StatusFromErrno(error);
    BMessage message;
    if (message.Unflatten(bytes.data(), bytes.size()) != B_OK || message.what != kAccountsWhat)
        return B_BAD_DATA;
    int32 n = message.CountValues("index");
    if (n != message.CountValues("account"))
        return B_BAD_DATA;
    for (int32 i = 0; i < n; ++i) {
        int32 index = -1;
        const void* data = nullptr;
        ssize_t size = 0;
        if (message.FindInt32("index", i, &index) != B_OK || index < 0 ||
            index >= kMaxPopAccounts ||
            message.FindData("account", B_RAW_TYPE, i, &data, &size) != B_OK ||
            size != static_cast<ssize_t>(sizeof(mail_pop_account)))
            return B_BAD_DATA;
        mail_pop_account account;
        std::memcpy(&account, data, sizeof account);
        if (!IsWellFormed(account))
            return B_BAD_DATA;
        (*accounts)[index] = account;
    }
    return B_OK;
}

status_t SavePopAccounts(const std::map<int32, mail_pop_account>& accounts)
{
    std::string dir = MailSettingsDir();
    if (dir.empty())
        return B_NO_INIT;
    if (int error = storage::MakeDirectories(dir, kPrivateDirMode); error != 0)
        return storage::StatusFromErrno(error);
    BMessage message(kAccountsWhat);
    for (const auto& [index, account] : accounts) {
        if (message.AddInt32("index", index) != B_OK ||
            message.AddData("account", B_RAW_TYPE, &account, sizeof account) != B_OK)
            return B_NO_MEMORY;
    }
    std::vector<uint8> flat = message.Flatten();
    std::string_view contents(reinterpret_cast<const char*>(flat.data()), flat.size());
    int error = storage::WriteFileAtomically(dir + "/" + kAccountsFile, contents, kPrivateFileMode);
    return storage::StatusFromErrno(error);
}

}  // namespace mail
