#include "Destination.h"
#include "Kinds.h"
#include "OwnPath.h"

#include <storage/PlatformPath.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mail::deliver {

namespace {

constexpr std::string_view kLmtpPrefix = "lmtp:";

bool IsDirectoryAt(int dir, const char* name)
{
    struct stat st {};
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// A directory holding cur/, new/ and tmp/ is a Maildir.
bool IsMaildir(const std::string& path)
{
    posix::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.Valid() && IsDirectoryAt(dir.Get(), "cur") && IsDirectoryAt(dir.Get(), "new") &&
           IsDirectoryAt(dir.Get(), "tmp");
}

}  // namespace

Result<Target> ParseTarget(const char* destDir, const std::string& base)
{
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
    struct stat st {};
    if (::stat(target.where.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return Failure{FailureText(errno), {}, true};
        // Missing: made as a plain directory, or as a Maildir when the
        // text ends in '/'.
        if (text.back() == '/')
            target.kind = Kind::Maildir;
        return target;
    }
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
        posix::UniqueFd dir;
        if (const char* refused = OpenOwnPath(target.where, &dir))
            return Failure{refused, {}, true};
        return OpenDirectory(std::move(dir));
    }
    case Kind::Maildir: return OpenMaildir(target.where, options);
    case Kind::Mbox: return OpenMbox(target.where, options);
    case Kind::Command: return OpenCommand(target.where, options);
    case Kind::Lmtp: return OpenLmtp(target.where, options);
    }
    return Failure{"no such kind of destination", {}, false};
}

}  // namespace mail::deliver
