// Reading the account file: two ways to an open file (the program's and the
// strict one), the same checks on the file once it is open, and the same
// records read from it.
#include "store/AccountFile.h"

#include "store/OwnLinks.h"

#include <posix/Files.h>
#include <posix/UniqueFd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace store {

namespace {

// Opened without waiting: should a FIFO have the name, opening it does not
// wait for a writer, and the check on the open file refuses it before a
// byte is read.
constexpr int kOpenFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

// Permission bits of group and others.
constexpr mode_t kOthersBits = 077;

struct Opened {
    posix::UniqueFd fd;
    std::string shown;  // the file as the links named it, for messages
};

ReadFailure Refused(ReadStatus status, const std::string& where, int error = 0, unsigned owner = 0,
                    unsigned mode = 0)
{
    return {status, where, error, owner, mode};
}

// What a failure to locate the file for a save means for a read.
ReadFailure FromLocate(const SaveFailure& located)
{
    switch (located.status) {
    case SaveStatus::ForeignLink: return Refused(ReadStatus::ForeignLink, located.where, 0, located.owner);
    case SaveStatus::ForeignFile: return Refused(ReadStatus::ForeignFile, located.where, 0, located.owner);
    case SaveStatus::NotAFile: return Refused(ReadStatus::NotAFile, located.where);
    default:
        return Refused(located.error == ENOENT ? ReadStatus::Missing : ReadStatus::ResolveFailed,
                       located.where, located.error);
    }
}

// The program's way: the name as it stands, through links of anyone.
posix::Result<Opened, ReadFailure> OpenAsNamed(const std::string& path)
{
    posix::Result<posix::UniqueFd> fd = posix::OpenAt(AT_FDCWD, path, kOpenFlags);
    if (!fd) {
        const int error = fd.Failure().code;
        return Refused(error == ENOENT ? ReadStatus::Missing : ReadStatus::ReadFailed, path, error);
    }
    return Opened{fd.TakeValue(), path};
}

// The strict way: through the user's own links to the user's own file,
// opened from the directory Locate held open, never through a link.
posix::Result<Opened, ReadFailure> OpenPrivate(const std::string& path)
{
    Place place;
    if (auto located = Locate(path, &place); !located)
        return FromLocate(located.Failure());
    if (!place.existing)
        return Refused(ReadStatus::Missing, place.shown, ENOENT);
    posix::Result<posix::UniqueFd> fd = posix::OpenAt(place.dir.Get(), place.name, kOpenFlags | O_NOFOLLOW);
    if (!fd) {
        const int error = fd.Failure().code;
        return Refused(error == ELOOP ? ReadStatus::NotAFile : ReadStatus::ReadFailed, place.shown, error);
    }
    return Opened{fd.TakeValue(), std::move(place.shown)};
}

// Checks the opened file itself, so a name swapped after it was looked at
// gets the same checks: a regular file in either mode, and the user's own
// and private in the strict one.
posix::Result<void, ReadFailure> CheckOpened(const Opened& opened, ReadMode mode)
{
    posix::Result<struct stat> stat = posix::StatOf(opened.fd.Get());
    if (!stat)
        return Refused(ReadStatus::ReadFailed, opened.shown, stat.Failure().code);
    const struct stat& st = stat.Value();
    if (!S_ISREG(st.st_mode))
        return Refused(ReadStatus::NotAFile, opened.shown);
    if (mode == ReadMode::Program)
        return {};
    if (st.st_uid != geteuid())
        return Refused(ReadStatus::ForeignFile, opened.shown, 0, st.st_uid);
    if ((st.st_mode & kOthersBits) != 0)
        return Refused(ReadStatus::OpenToOthers, opened.shown, 0, 0, st.st_mode & 07777);
    return {};
}

// Reads every record of the checked file, which it takes over. A regular
// file is read blocking, as a stream.
posix::Result<std::vector<Eintrag>, ReadFailure> ReadRecords(Opened opened, ReadMode mode)
{
    if (posix::Result<> blocking = posix::SetBlocking(opened.fd.Get(), true); !blocking)
        return Refused(ReadStatus::ReadFailed, opened.shown, blocking.Failure().code);
    std::FILE* file = fdopen(opened.fd.Get(), "rb");
    if (file == nullptr)
        return Refused(ReadStatus::ReadFailed, opened.shown, errno);
    (void)opened.fd.Release();  // the stream owns it now
    StreamSource source(file);
    std::vector<Eintrag> read;
    for (Eintrag entry{}; ReadRecord(source, entry); entry = Eintrag{})
        read.push_back(entry);
    const bool failed = std::ferror(file) != 0;
    const int error = errno;
    std::fclose(file);
    // The program takes a read error for the end, as it always has; the
    // strict reader would check fewer accounts than the file holds without
    // a word.
    if (failed && mode == ReadMode::Private) {
        WipePasswords(&read);
        return Refused(ReadStatus::ReadFailed, opened.shown, error);
    }
    return read;
}

}  // namespace

posix::Result<std::vector<Eintrag>, ReadFailure> ReadAccounts(const std::string& path, ReadMode mode)
{
    auto opened = mode == ReadMode::Program ? OpenAsNamed(path) : OpenPrivate(path);
    if (!opened) {
        // The program starts without accounts; its first save makes the file.
        if (mode == ReadMode::Program && opened.Failure().status == ReadStatus::Missing)
            return std::vector<Eintrag>{};
        return opened.TakeFailure();
    }
    TRY(CheckOpened(opened.Value(), mode));
    return ReadRecords(opened.TakeValue(), mode);
}

void WipePasswords(std::vector<Eintrag>* accounts)
{
    for (Eintrag& account : *accounts)
        explicit_bzero(account.password, sizeof account.password);
}

}  // namespace store
