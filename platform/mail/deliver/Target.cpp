/*
 * Turns the text of a destination into a kind and a place, then opens it. ParseTarget() judges the
 * text by its first characters and a path by what the file system holds there; it creates nothing.
 * Open() passes the resulting Target to the opener of its kind, and a missing plain directory is
 * made only then. The file system may change between the two calls.
 */
#include "Destination.h"
#include "Kinds.h"
#include "OwnPath.h"

#include <posix/Files.h>
#include <storage/PlatformPath.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace mail::deliver {

namespace {

constexpr std::string_view kLmtpPrefix = "lmtp:";

bool IsDirectoryAt(int dir, const char* name)
{
    posix::Result<struct stat> st = posix::StatAt(dir, name);
    return st && S_ISDIR(st.Value().st_mode);
}

// A directory holding cur/, new/ and tmp/ is a Maildir.
bool IsMaildir(const std::string& path)
{
    // The three names are looked up below one open descriptor, so they are judged in the same
    // directory even if the path is renamed meanwhile.
    posix::Result<posix::UniqueFd> dir = posix::OpenAt(AT_FDCWD, path, O_RDONLY | O_DIRECTORY);
    return dir && IsDirectoryAt(dir.Value().Get(), "cur") && IsDirectoryAt(dir.Value().Get(), "new") &&
           IsDirectoryAt(dir.Value().Get(), "tmp");
}

}  // namespace

Result<Target> ParseTarget(const char* destDir, const std::string& base)
{
    // `destDir` must not be null. The '|' and "lmtp:" forms are tested before the path, which
    // would otherwise take them as relative names below `base`.
    const std::string_view text = destDir;
    if (text.empty())
        return Failure{"no destination", {}, false};
    if (text[0] == '|') {
        if (text.find_first_not_of(" \t", 1) == std::string_view::npos)
            return Failure{"no command after '|'", {}, false};
        return Target{Kind::Command, std::string(text.substr(1))};
    }
    if (text.substr(0, kLmtpPrefix.size()) == kLmtpPrefix)
        return Target{Kind::Lmtp, std::string(text.substr(kLmtpPrefix.size()))};
    const std::optional<std::string> where = DestinationPath(destDir, base);
    if (!where)
        return Failure{"no home directory", {}, false};
    Target target{Kind::Directory, storage::MapPath(*where)};
    if (target.where.empty())
        return Failure{"no such directory", {}, false};
    posix::Result<struct stat> found = posix::StatAt(AT_FDCWD, target.where, true);
    if (!found) {
        if (found.Failure().code != ENOENT)
            return Failure{FailureText(found.Failure().code), {}, true};
        // Missing: made as a plain directory, or as a Maildir when the
        // text ends in '/'.
        if (text.back() == '/')
            target.kind = Kind::Maildir;
        return target;
    }
    // What exists decides, not the trailing '/': "Mail/" naming a directory without cur/, new/ and
    // tmp/ stays a Directory, while the same text with nothing there gives a Maildir.
    const struct stat& st = found.Value();
    if (S_ISREG(st.st_mode))
        target.kind = Kind::Mbox;
    else if (!S_ISDIR(st.st_mode))
        return Failure{"not a directory or mailbox", {}, false};
    else if (IsMaildir(target.where))
        target.kind = Kind::Maildir;
    return target;
}

Result<std::unique_ptr<Destination>> Open(const Target& target, const Options& options)
{
    switch (target.kind) {
    case Kind::Directory: {
        // The open descriptor moves into the destination here; the other openers get the text and
        // the options.
        posix::Result<posix::UniqueFd> dir = OpenOwnPath(target.where);
        if (!dir)
            return Failure{dir.Failure().Message(), {}, true};
        return OpenDirectory(dir.TakeValue());
    }
    case Kind::Maildir: return OpenMaildir(target.where, options);
    case Kind::Mbox: return OpenMbox(target.where, options);
    case Kind::Command: return OpenCommand(target.where, options);
    case Kind::Lmtp: return OpenLmtp(target.where, options);
    }
    return Failure{"no such kind of destination", {}, false};
}

}  // namespace mail::deliver
