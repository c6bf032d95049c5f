#pragma once
// Where the platform's own absolute paths live on the host.
//
// Paths under "/BeOS" name the platform's file system and map into a
// per-user platform root: $BEOS_ROOT when set and not empty, else
// "$XDG_DATA_HOME/corvane/root", else "$HOME/.local/share/corvane/root".
// Every other path is the host's own; a relative one counts from the
// current directory. Safe to call from any thread (reads the environment).

#include <posix/Result.h>

#include <string>
#include <string_view>

namespace storage {

// The platform root, without a trailing slash. Empty when neither
// BEOS_ROOT, XDG_DATA_HOME nor HOME is usable.
std::string PlatformRoot();
// The root that applies when BEOS_ROOT is not set.
std::string DefaultPlatformRoot();

// Maps a platform path ("/BeOS/home/mail/in") onto the host; any other path
// comes back unchanged. Empty when the root is unknown.
std::string MapPath(std::string_view path);

// The host path of a location inside the platform root, e.g.
// RootPath("home/mail/in"). Empty when the root is unknown.
std::string RootPath(std::string_view relative);

// Creates `path` and its missing parents with `mode` (existing ones are
// left as they are). The error holds the errno value and names the path.
posix::Result<> MakeDirectories(const std::string& path, unsigned mode);

}  // namespace storage
