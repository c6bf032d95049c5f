#pragma once
// The saved POP accounts and the places of the mail service's files under the
// platform root. Shared by the kit and the daemon.

#include <app/SupportDefs.h>
#include <mail/MailKit.h>
#include <posix/Result.h>
#include <posix/UniqueFd.h>

#include <map>
#include <string>

namespace mail {

// Highest POP account index + 1 that the settings keep.
constexpr int32 kMaxPopAccounts = 16;
// Larger than any settings file we write; a bigger one is not ours.
constexpr size_t kMaxSettingsFileBytes = 1u << 20;
// The daemon's settings file in the settings directory.
constexpr const char* kDaemonSettingsFile = "mail_daemon.conf";

// <root>/home/config/settings/Mail and <root>/home/mail/in. Empty when the
// root is unknown.
std::string MailSettingsDir();
std::string InboxDir();
std::string DaemonSettingsPath();

// A failure of the kit with its files: the platform's code, which the kit's
// calls return, and our words (the directory or file and the reason).
struct KitError {
    status_t status = B_ERROR;
    std::string why;
};

// Opens (creating it, 0700) the settings directory, or `sub` below it: real
// directories of the user from the root down, never a link. Fails with
// B_NO_INIT for an unknown root, B_NOT_ALLOWED for a link or another user's
// directory, or an I/O code.
posix::Result<posix::UniqueFd, KitError> OpenSettingsDir(std::string_view sub = {});

// True when every text of the record is terminated within its field.
bool IsWellFormed(const mail_pop_account& account);

// Reads the saved accounts. A missing file gives an empty map and B_OK;
// B_BAD_DATA for a file that is not ours or is malformed.
[[nodiscard]] status_t LoadPopAccounts(std::map<int32, mail_pop_account>* accounts);
// Writes the accounts atomically, readable only by their owner (0600).
[[nodiscard]] status_t SavePopAccounts(const std::map<int32, mail_pop_account>& accounts);

}  // namespace mail
