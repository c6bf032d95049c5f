#pragma once
// The path of an account's destination, as the move step reads it: a
// leading "~" or "~/" is the user's home ($HOME), any other relative path
// counts from a base directory (the program's working directory; for
// mailcheck the account file's directory), platform paths ("/BeOS/...") lie
// in the platform root. A missing directory is made, with its missing
// parents, for the user alone, and only a destination of the user's own
// takes mail: mail put into anyone else's is theirs to read and delete.
//
// Any thread; blocks on the file system only.

#include <posix/Result.h>
#include <posix/UniqueFd.h>

#include <optional>
#include <string>
#include <sys/types.h>

namespace mail::deliver {

// A destination made by the move step is the user's alone, like its mail.
constexpr mode_t kNewDestinationMode = 0700;

// The path `destDir` names: "~" and "~/" read as $HOME, a relative path put
// below `base` unless `base` is empty (then it counts from the current
// directory). Nothing when it names the home and HOME is unset or not
// absolute.
[[nodiscard]] std::optional<std::string> DestinationPath(const char* destDir, const std::string& base = {});

// Opens the directory at the host path `path`, made first with its parents
// (kNewDestinationMode) when missing. The parts that exist are followed as
// they are, links included; the missing ones are made one below the other
// without following a link, and the directory at the end must be the
// user's own (effective uid). A failure's Message() says why not in a few
// words for a report ("belongs to another user"); its code is the errno
// value where there was one.
[[nodiscard]] posix::Result<posix::UniqueFd> OpenOwnPath(const std::string& path);

// Opens (or makes, 0700) the directory `name` below `parent` without
// following a link; it must be the user's own. Fails as OpenOwnPath().
[[nodiscard]] posix::Result<posix::UniqueFd> OpenOwnChild(int parent, const std::string& name);

// A few words on an errno value, for a report.
const char* FailureText(int error);

}  // namespace mail::deliver
