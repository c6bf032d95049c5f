#pragma once
// An account's destination directory, as the move step reads it: a leading
// "~" or "~/" is the user's home ($HOME), any other relative path counts
// from a base directory (the program's working directory; for mailcheck the
// account file's directory), a destination that does not exist yet is
// made, with its missing parents, for the user alone, and only a directory
// of the user's own takes mail.

#include <app/SupportDefs.h>

#include <optional>
#include <string>
#include <sys/types.h>

class BDirectory;

namespace store {

// A destination made by the move step is the user's alone, like the mail
// that goes into it (mail/deliver/OwnPath.h reads the path).
constexpr mode_t kNewDestinationMode = 0700;

// The host path of the destination `destDir`: "~" and "~/" read as $HOME,
// a relative path put below `base` unless `base` is empty (then it counts
// from the current directory). Nothing when it names the home and HOME is
// unset or not absolute.
[[nodiscard]] std::optional<std::string> DestinationPath(const char* destDir, const std::string& base = {});

// Opens the destination `destDir` (read as DestinationPath reads it) into
// `destination`, made first with its parents (kNewDestinationMode) when it
// is missing. The parts that exist are followed as they are, links
// included; the missing ones are made one below the other without following
// a link, and the directory at the end must be the user's own (effective
// uid), else it is refused ("belongs to another user") and `destination`
// stays unset. Returns nullptr when it is open; else why not, in a few
// words for a report. Any thread; blocks on the file system only.
[[nodiscard]] const char* OpenDestination(const char* destDir, const std::string& base,
                                          BDirectory* destination);

// Why a file could not be moved, or a directory opened, in a few words.
const char* MoveFailure(status_t status);

}  // namespace store
