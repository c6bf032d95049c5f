/*
 * Walks an open directory through readdir() and hands out its entries without "." and "..".
 * DirectoryStream owns the DIR and closes it; EachEntry() drives a stream over a copy of the
 * caller's descriptor, and RegularFilesIn() collects names through EachEntry(). The visitor's
 * return value carries the stop signal down through these layers.
 */
#include "DirectoryEntries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace posix {

Result<DirectoryStream> DirectoryStream::Open(UniqueFd dir)
{
    // On failure `dir` still owns the descriptor and closes it on return. It is released only
    // after success, since closedir() will close it then.
    DIR* stream = ::fdopendir(dir.Get());
    if (stream == nullptr)
        return LastError();
    (void)dir.Release();  // the stream owns it now
    return DirectoryStream(stream);
}

Result<DirectoryStream> DirectoryStream::OpenCopy(int dirFd)
{
    const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return LastError();
    DirectoryStream stream = TRY(Open(UniqueFd(copy)));
    stream.Rewind();  // the copy shares the caller's position
    return stream;
}

DirectoryStream& DirectoryStream::operator=(DirectoryStream&& other) noexcept
{
    if (this != &other) {
        if (dir_ != nullptr)
            ::closedir(dir_);
        // The source is left with a null stream, so its destructor does not close the directory a
        // second time.
        dir_ = std::exchange(other.dir_, nullptr);
    }
    return *this;
}

DirectoryStream::~DirectoryStream()
{
    if (dir_ != nullptr)
        ::closedir(dir_);
}

Result<std::optional<DirectoryStream::Item>> DirectoryStream::Next()
{
    for (;;) {
        // readdir() returns null both at the end and on an error, and leaves errno alone at the
        // end. Clearing it before each call is what tells the two apart.
        errno = 0;
        const struct dirent* item = ::readdir(dir_);
        if (item == nullptr) {
            if (errno != 0)
                return LastError();
            return std::optional<Item>();
        }
        const std::string_view name = item->d_name;
        if (name != "." && name != "..")
            return std::optional<Item>(Item{name, item->d_type});
    }
}

void DirectoryStream::Rewind()
{
    ::rewinddir(dir_);
}

int DirectoryStream::Fd() const
{
    return ::dirfd(dir_);
}

// A read error ends a walk as its end does: the walkers have always taken
// what they got.
Result<> EachEntry(int dirFd, const std::function<bool(std::string_view name, unsigned char type)>& visit)
{
    DirectoryStream stream = TRY(DirectoryStream::OpenCopy(dirFd));
    for (;;) {
        Result<std::optional<DirectoryStream::Item>> next = stream.Next();
        // The order matters: the entry is looked at only after the read succeeded and was not the
        // end.
        if (!next || !next.Value() || !visit(next.Value()->name, next.Value()->type))
            return {};
    }
}

std::vector<std::string> RegularFilesIn(int dirFd, size_t most)
{
    std::vector<std::string> names;
    (void)EachEntry(dirFd, [&](std::string_view name, unsigned char type) {
        // Needed for `most` of 0, where the test after adding would come one name too late.
        if (names.size() >= most)
            return false;
        struct stat st {};
        if (name[0] != '.' &&
            (type == DT_REG || (type == DT_UNKNOWN &&
                                ::fstatat(dirFd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                S_ISREG(st.st_mode))))
            names.emplace_back(name);
        // Stops as soon as the last wanted name is in, without reading another entry.
        return names.size() < most;
    });
    return names;
}

}  // namespace posix
