/*
 * Replaces a file by writing a temporary sibling and renaming it over the target, and reads a file
 * back under a size limit. The write path runs OpenTemp, WriteAll, fsync, close, rename and
 * SyncDirectoryOf in that order, and the first error stops the later steps and is the one
 * returned. Errors travel as plain errno values, with 0 for success.
 */
#include <storage/AtomicFile.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace storage {

namespace {

constexpr int kTempNameAttempts = 16;

int WriteAll(int fd, std::string_view data)
{
    // write() may take only part of the data: 6 of 10 bytes taken leaves 4 for the next round.
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

int OpenTemp(const std::string& path, unsigned mode, std::string* temp)
{
    static thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".tmp-%012llx",
                      static_cast<unsigned long long>(random() & 0xffffffffffffULL));
        *temp = path + suffix;
        int fd = ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        // Only a name that is already taken is worth another try; O_EXCL makes sure that an
        // existing file is not opened.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

int SyncDirectoryOf(const std::string& path)
{
    // "a.conf" gives ".", "/a.conf" gives "/" and "/etc/a.conf" gives "/etc".
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

}  // namespace

int WriteFileAtomically(const std::string& path, std::string_view contents, unsigned mode)
{
    std::string temp;
    int fd = OpenTemp(path, mode, &temp);
    if (fd < 0)
        return errno;
    // open() filters the mode through the umask, so 0666 under umask 022 would end up as 0644;
    // fchmod() sets it exactly.
    int error = ::fchmod(fd, mode) == 0 ? 0 : errno;
    if (error == 0)
        error = WriteAll(fd, contents);
    // The data must be on disk before the rename, or a crash could leave the name pointing at
    // incomplete contents.
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return error;
    }
    // The rename has happened by now, so an error from here means that the new contents are
    // visible but not confirmed durable.
    return SyncDirectoryOf(path);
}

int ReadWholeFile(const std::string& path, size_t maxBytes, std::string* contents)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    contents->clear();
    char buffer[16 * 1024];
    int error = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            break;
        }
        // Checked before appending, so `*contents` does not outgrow the limit; a file of exactly
        // maxBytes passes. After an error it holds the chunks read so far.
        if (contents->size() + static_cast<size_t>(n) > maxBytes) {
            error = EFBIG;
            break;
        }
        contents->append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return error;
}

}  // namespace storage
