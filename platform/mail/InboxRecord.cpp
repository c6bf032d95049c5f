/*
 * Keeps one text file per mailbox, a name a line, reached through a descriptor of the record
 * directory that the caller passes in. One side appends names; the other reads them as a set and
 * writes back what is left. Reading, appending and rewriting take no lock themselves, so the
 * caller keeps LockRecord()'s descriptor open from a read to its rewrite, or names appended in
 * between would be lost.
 */
#include <mail/InboxRecord.h>

#include <posix/AtomicFile.h>
#include <posix/Files.h>
#include <posix/Io.h>
#include <posix/OwnDirectory.h>

#include <cerrno>
#include <fcntl.h>

namespace mail {

namespace {

constexpr unsigned kRecordDirMode = 0700;
constexpr size_t kMaxKeyBytes = 128;

}  // namespace

posix::Result<posix::UniqueFd> OpenRecordDir(const std::string& root)
{
    return posix::OpenOwnDirectory(root, "home/mail/record", kRecordDirMode);
}

bool IsMailboxKey(std::string_view key)
{
    // The bound leaves room for a suffix within the usual 255 bytes of a leaf name. Upper-case hex
    // is refused.
    if (key.empty() || key.size() > kMaxKeyBytes)
        return false;
    for (char c : key)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

posix::Result<posix::UniqueFd> LockRecord(int dir, const std::string& key, const char* suffix)
{
    const std::string name = key + suffix;
    posix::Result<posix::UniqueFd> fd = posix::OpenAt(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    posix::Result<> locked = fd ? posix::WaitForLock(fd.Value().Get(), posix::Lock::Whole) : fd.Failure();
    if (!locked)
        return posix::Explained(locked.Failure(), "the mailbox record's lock " + name);
    return fd;
}

posix::Result<> AddToRecord(int dir, const std::string& key, const std::vector<std::string>& names)
{
    if (names.empty())
        return {};
    std::string lines;
    // 64 hex digits and the newline; a longer name costs at most a reallocation.
    lines.reserve(names.size() * 65);
    for (const std::string& name : names)
        lines.append(name).push_back('\n');
    bool made = false;
    // Opening without O_CREAT first, then with O_EXCL, tells whether this call made the file.
    posix::Result<posix::UniqueFd> fd = posix::OpenAt(dir, key, O_WRONLY | O_APPEND | O_NOFOLLOW);
    if (!fd && fd.Failure().code == ENOENT) {
        fd = posix::OpenAt(dir, key, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        made = fd.Ok();
    }
    if (!fd)
        return posix::Explained(fd.Failure(), "the mailbox record");
    TRY(posix::WriteAll(fd.Value().Get(), lines));
    posix::Result<> flushed = posix::SyncData(fd.Value().Get());
    // A new file's directory entry needs a flush of its own, or a crash could lose the file with
    // its flushed names.
    if (flushed && made)
        flushed = posix::Sync(dir);
    if (!flushed)
        return posix::Explained(flushed.Failure(), "the mailbox record's flush");
    return {};
}

posix::Result<std::set<std::string>> ReadRecord(int dir, const std::string& key)
{
    std::set<std::string> names;
    posix::Result<std::string> text = posix::ReadFileAt(dir, key, kMaxRecordBytes);
    if (!text) {
        if (text.Failure().code == ENOENT)
            return names;
        return text.TakeFailure();
    }
    std::string_view rest = text.Value();
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        // A line cut by a crash mid-append names no file of ours.
        if (end == std::string_view::npos)
            break;
        if (end > 0)
            names.emplace(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    return names;
}

posix::Result<> WriteRecord(int dir, const std::string& key, const std::set<std::string>& names)
{
    // ReadRecord() takes a missing file for an empty set, so removing the file records "none", and
    // ENOENT means that was already so.
    if (names.empty()) {
        if (posix::Result<> gone = posix::UnlinkAt(dir, key); !gone && gone.Failure().code != ENOENT)
            return posix::Explained(gone.Failure(), "the mailbox record");
        return {};
    }
    std::string lines;
    for (const std::string& name : names)
        lines.append(name).push_back('\n');
    auto written = posix::WriteFileAt(dir, key, lines);
    if (!written)
        return written.Failure().AsError();
    return {};
}

std::string_view RecordedName(std::string_view inboxName)
{
    // A hex name holds no dash, so the first one starts the suffix: "3fa9-2" gives "3fa9". The
    // result points into inboxName's bytes.
    const size_t dash = inboxName.find('-');
    return dash == std::string_view::npos ? inboxName : inboxName.substr(0, dash);
}

}  // namespace mail
