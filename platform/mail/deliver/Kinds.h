#pragma once
// The destinations of our own process, behind Open() (Destination.h).

#include "Destination.h"

#include <posix/UniqueFd.h>

namespace mail::deliver {

// A plain directory (open, the user's own): each file is renamed in under
// its own name, replacing an entry of that name; across file systems it is
// copied, synced and renamed in, and only then removed from the inbox.
[[nodiscard]] std::unique_ptr<Destination> OpenDirectory(posix::UniqueFd dir);

// A Maildir at `path` (made with cur/, new/ and tmp/ when missing).
[[nodiscard]] Result<std::unique_ptr<Destination>> OpenMaildir(const std::string& path,
                                                               const Options& options);

// An mbox, the existing regular file `path` of the user's own.
[[nodiscard]] Result<std::unique_ptr<Destination>> OpenMbox(const std::string& path, const Options& options);

}  // namespace mail::deliver
