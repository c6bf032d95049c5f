#pragma once
// Inside the account store: the way from a path to the file that saving
// and the strict reading of the account file work on, through the user's
// own links only. Not for use outside src/store.

#include "store/AccountFile.h"

#include <posix/Result.h>
#include <posix/UniqueFd.h>

#include <optional>
#include <string>

#include <sys/stat.h>

namespace store {

// A save's failure, as the walk and the writer report it.
inline SaveFailure Failure(SaveStatus status, const std::string& where, int error = 0, unsigned owner = 0)
{
    return {status, where, error, owner};
}

// Where the file to replace lies: its directory, held open, and its name
// there; `existing` describes the file by that name, if there is one.
struct Place {
    posix::UniqueFd dir;
    std::string name;
    std::string shown;  // the path as the links named it
    std::optional<struct stat> existing;
};

// Follows `path` link by link to the file that a save should replace. Each
// step looks at the name through a descriptor that does not follow it
// (O_PATH | O_NOFOLLOW opens nothing, so a foreign file, a FIFO or a device
// is never opened), checks the owner on that descriptor and reads the link
// from it, so a name swapped under us cannot slip between check and use.
// Every link and the file at the end must be this user's own. On success
// `place` holds the last directory, open, and the name there; `existing` is
// empty when nothing has that name. A directory on the way that cannot be
// opened fails as CreateFailed with its errno. Any thread; blocks on the
// file system only.
posix::Result<void, SaveFailure> Locate(const std::string& path, Place* place);

}  // namespace store
