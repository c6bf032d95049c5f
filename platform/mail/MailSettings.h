#pragma once
// The saved POP accounts and the places of the mail service's files under the
// platform root. Shared by the kit and the daemon.

#include <app/SupportDefs.h>
#include <mail/MailKit.h>

#include <map>
#include <string>

namespace mail {

// Highest POP account index + 1 that the settings keep.
constexpr int32 kMaxPopAccounts = 16;
// Larger than any settings file we write; a bigger one is not ours.
constexpr size_t kMaxSettingsFileBytes = 1u << 20;

// <root>/home/config/settings/Mail, <root>/home/mail/in and the directory of
// partial deliveries beside the inbox. Empty when the root is unknown.
std::string MailSettingsDir();
std::string InboxDir();
std::string PartialDeliveryDir();
std::string DaemonSettingsPath();

// True when every text of the record is terminated within its field.
bool IsWellFormed(const mail_pop_account& account);

// Reads the saved accounts. A missing file gives an empty map and B_OK;
// B_BAD_DATA for a file that is not ours or is malformed.
[[nodiscard]] status_t LoadPopAccounts(std::map<int32, mail_pop_account>* accounts);
// Writes the accounts atomically, readable only by their owner (0600).
[[nodiscard]] status_t SavePopAccounts(const std::map<int32, mail_pop_account>& accounts);

}  // namespace mail
