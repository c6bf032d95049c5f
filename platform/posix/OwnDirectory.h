#pragma once
// Directories that must be the user's own: the platform's inbox, its
// delivery and settings directories, the daemon's runtime directory.
//
// Another local user may plant a symbolic link or a directory of their own
// where ours is expected; whatever we then write or delete would land in
// their hands. So every component below a trusted base is opened with
// O_NOFOLLOW, checked to be a directory that this user owns, and the walk
// continues from that descriptor, never from a path that could change.

#include <posix/Result.h>
#include <posix/UniqueFd.h>

#include <string>
#include <string_view>

namespace posix {

// The mode of the directories made for the user's mail and settings: what
// they hold (messages, passwords) is nobody else's to read or to list.
constexpr unsigned kPrivateDirMode = 0700;

// Opens `relative` ("home/mail/in"; components separated by '/', no "..")
// below the directory `baseFd`, creating missing components with `mode`.
// The error holds an errno value and our words naming the directory and the
// reason: ELOOP for a symbolic link, EPERM for a directory of another user,
// ENOTDIR for something else in the way.
Result<UniqueFd> OpenOwnDirectory(int baseFd, std::string_view relative, unsigned mode);

// The same below the path `base`, which is opened as it is (the user may
// have made it a link on purpose) and must exist unless `createBase`.
Result<UniqueFd> OpenOwnDirectory(const std::string& base, std::string_view relative, unsigned mode,
                                  bool createBase = true);

// Checks that an open directory, shown as `name`, is this user's own: else
// EPERM (ENOTDIR for something else). For a base that may be reached
// through a link but whose entries another user must not be able to swap.
Result<> CheckOwn(int dirFd, const std::string& name);

// Checks that an open directory, shown as `name`, is this user's own and
// that nobody else may enter it (mode & 077 == 0): else EPERM.
Result<> CheckPrivate(int dirFd, const std::string& name);

}  // namespace posix
