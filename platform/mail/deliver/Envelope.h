#pragma once
// What the remote kinds (an MDA, LMTP) say about a message besides its
// bytes: the recipient's name and the command line with its placeholders
// filled in. Internal to the deliver kit.

#include <string>
#include <string_view>

namespace mail::deliver::detail {

// The name of the user this process runs as (getpwuid), else $USER, else
// the uid in digits: never empty.
std::string LocalUserName();

// options.recipient, or LocalUserName() when that is empty.
std::string RecipientOf(const std::string& configured);

// `command` with %F replaced by `sender`, %T by `recipient` and %% by one
// '%'; any other '%' stays. Each value is quoted for /bin/sh in the quoting
// the placeholder stands in (bare, inside '...', inside "..."), so that no
// byte of a value is ever read by the shell as syntax: a sender of
// "$(rm -rf ~)" stays those characters.
std::string ExpandCommand(std::string_view command, std::string_view sender, std::string_view recipient);

}  // namespace mail::deliver::detail
