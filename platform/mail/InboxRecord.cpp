#include <mail/InboxRecord.h>

#include <posix/AtomicFile.h>
#include <posix/Io.h>
#include <posix/OwnDirectory.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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
    posix::UniqueFd fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid())
        return posix::LastError("the mailbox record's lock " + name);
    while (::flock(fd.Get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return posix::LastError("the mailbox record's lock " + name);
    }
    return fd;
}

posix::Result<> AddToRecord(int dir, const std::string& key, const std::vector<std::string>& names)
{
    if (names.empty())
        return {};
    std::string lines;
    lines.reserve(names.size() * 65);
    for (const std::string& name : names)
        lines.append(name).push_back('\n');
    bool made = false;
    int raw = ::openat(dir, key.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0 && errno == ENOENT) {
        raw =
            ::openat(dir, key.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        made = raw >= 0;
    }
    posix::UniqueFd fd(raw);
    if (!fd.Valid())
        return posix::LastError("the mailbox record");
    TRY(posix::WriteAll(fd.Get(), lines));
    if (::fdatasync(fd.Get()) != 0 || (made && ::fsync(dir) != 0))
        return posix::LastError("the mailbox record's flush");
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
    if (names.empty()) {
        if (::unlinkat(dir, key.c_str(), 0) != 0 && errno != ENOENT)
            return posix::LastError("the mailbox record");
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
    const size_t dash = inboxName.find('-');
    return dash == std::string_view::npos ? inboxName : inboxName.substr(0, dash);
}

}  // namespace mail
