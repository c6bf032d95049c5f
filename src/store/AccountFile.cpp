#include "store/AccountFile.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace store {

namespace {

// A UTF-8 sequence has at most four bytes: how far a cut looks back.
constexpr size_t kMaxSequenceBytes = 4;
// Links followed before giving up, as the kernel's own limit for a path.
constexpr int kMaxLinkHops = 40;
constexpr mode_t kNewFileMode = 0600;

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Bytes a UTF-8 sequence that starts with `lead` should have; 1 for anything
// that does not start a multi-byte sequence.
size_t SequenceLength(unsigned char lead)
{
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    return 1;
}

// Where to cut `kept` bytes of a line that went on, so that the cut does not
// split a multi-byte sequence: before the lead byte of an incomplete one.
size_t CutWithoutSplitting(const char* field, size_t kept)
{
    for (size_t back = 1; back < kMaxSequenceBytes && back <= kept; ++back) {
        const auto byte = static_cast<unsigned char>(field[kept - back]);
        if (IsContinuation(byte))
            continue;
        return SequenceLength(byte) > back ? kept - back : kept;
    }
    return kept;
}

}  // namespace

int BufferSource::Next()
{
    if (fPos >= fBytes.size())
        return -1;
    return static_cast<unsigned char>(fBytes[fPos++]);
}

int StreamSource::Next()
{
    const int byte = std::getc(fFile);
    return byte == EOF ? -1 : byte;
}

bool ReadLine(ByteSource& source, char* field, size_t width)
{
    std::memset(field, 0, width);
    int byte = source.Next();
    if (byte < 0)
        return false;
    const size_t limit = width - 1;
    size_t kept = 0;
    bool ended = false;     // a NUL ended the value
    bool overlong = false;  // the line had more bytes than the field holds
    for (; byte >= 0 && byte != '\n'; byte = source.Next()) {
        if (ended)
            continue;
        if (byte == 0)
            ended = true;
        else if (kept < limit)
            field[kept++] = static_cast<char>(byte);
        else
            overlong = ended = true;
    }
    if (overlong) {
        const size_t cut = CutWithoutSplitting(field, kept);
        std::memset(field + cut, 0, width - cut);
    }
    return true;
}

bool ReadRecord(ByteSource& source, Eintrag& entry)
{
    if (!ReadLine(source, entry.name, sizeof entry.name))
        return false;
    // Lines missing at the end leave their fields empty: ReadLine clears them.
    (void)ReadLine(source, entry.user, sizeof entry.user);
    (void)ReadLine(source, entry.password, sizeof entry.password);
    (void)ReadLine(source, entry.popHost, sizeof entry.popHost);
    (void)ReadLine(source, entry.destDir, sizeof entry.destDir);
    return true;
}

void FormatRecord(const Eintrag& entry, std::string& out)
{
    auto line = [&out](const char* field, size_t width) {
        out.append(field, strnlen(field, width));
        out.push_back('\n');
    };
    line(entry.name, sizeof entry.name);
    line(entry.user, sizeof entry.user);
    line(entry.password, sizeof entry.password);
    line(entry.popHost, sizeof entry.popHost);
    line(entry.destDir, sizeof entry.destDir);
}

namespace {

std::string DirectoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Follows symbolic links at the last component of `path`: the file that a
// write should replace. A dangling link yields the path it names.
std::optional<std::string> ResolveLinks(std::string path)
{
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0)
            return errno == ENOENT ? std::optional(path) : std::nullopt;
        if (!S_ISLNK(st.st_mode))
            return path;
        std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
        const ssize_t length = readlink(path.c_str(), target.data(), target.size());
        if (length < 0 || static_cast<size_t>(length) >= target.size())
            return std::nullopt;  // unreadable, or changed under us
        target.resize(static_cast<size_t>(length));
        path = target.front() == '/' ? target : DirectoryOf(path) + "/" + target;
    }
    return std::nullopt;
}

bool WriteAll(int fd, std::string_view content)
{
    while (!content.empty()) {
        const ssize_t written = write(fd, content.data(), content.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        content.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// Gives the temporary file the target's owner and permission bits, or 0600
// for a new file. The owner is best effort: only a privileged process may
// give a file away.
bool CopyAttributes(int fd, const std::string& target)
{
    struct stat st {};
    if (stat(target.c_str(), &st) != 0)
        return errno == ENOENT && fchmod(fd, kNewFileMode) == 0;
    if (st.st_uid != geteuid() || st.st_gid != getegid())
        (void)fchown(fd, st.st_uid, st.st_gid);
    // After the owner: a change of owner may clear the set-id bits.
    return fchmod(fd, st.st_mode & 07777) == 0;
}

void SyncDirectory(const std::string& dir)
{
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    // NOTE: the rename has happened already; a failure here cannot be undone
    // and only means the new name may not yet be durable.
    (void)fsync(fd);
    (void)close(fd);
}

}  // namespace

SaveStatus WriteFileAtomically(const std::string& path, std::string_view content)
{
    const std::optional<std::string> target = ResolveLinks(path);
    if (!target)
        return SaveStatus::ResolveFailed;
    const std::string dir = DirectoryOf(*target);
    const std::string base = target->substr(target->rfind('/') + 1);
    std::string temp = dir + "/." + base + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return SaveStatus::CreateFailed;
    const bool written = CopyAttributes(fd, *target) && WriteAll(fd, content) && fsync(fd) == 0;
    if (close(fd) != 0 || !written) {
        (void)unlink(temp.c_str());
        return SaveStatus::WriteFailed;
    }
    if (rename(temp.c_str(), target->c_str()) != 0) {
        (void)unlink(temp.c_str());
        return SaveStatus::RenameFailed;
    }
    SyncDirectory(dir);
    return SaveStatus::Ok;
}

}  // namespace store
