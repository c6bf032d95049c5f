#pragma once
// Reading a directory that is open as a descriptor: the walks that the
// delivery, the move and the Maildir need, written once, and the stream
// under them for a reader that walks at its own pace.
//
// Each walk reads through a copy of the descriptor from the directory's
// start, so it needs no position of the caller's. The copy shares the open
// directory's position with the caller's descriptor, so two walks of one
// descriptor at the same time move each other's: threads that walk one
// directory at once each open it on their own. Any thread; blocks on the
// file system only.

#include <posix/Result.h>
#include <posix/UniqueFd.h>

#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace posix {

// An open directory read one entry after the other at its own position
// (readdir()): every entry but "." and "..", in the order the directory
// yields them. One owner and one thread at a time.
class DirectoryStream {
public:
    // An entry as the directory gave it; `name` holds until the next
    // Next(), Rewind() or the stream's end.
    struct Item {
        std::string_view name;
        unsigned char type = DT_UNKNOWN;  // d_type; DT_UNKNOWN where the file system does not say
    };

    // Reads the open directory `dir`, which the stream owns from now on
    // (and closes on failure too), from where its position stands.
    static Result<DirectoryStream> Open(UniqueFd dir);
    // Reads a copy of `dirFd` from the directory's start; the caller's
    // descriptor stays its own and is not needed afterwards.
    static Result<DirectoryStream> OpenCopy(int dirFd);

    DirectoryStream(DirectoryStream&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
    DirectoryStream& operator=(DirectoryStream&& other) noexcept;
    DirectoryStream(const DirectoryStream&) = delete;
    DirectoryStream& operator=(const DirectoryStream&) = delete;
    ~DirectoryStream();

    // The next entry, nothing at the end; a failure where the directory
    // could not be read on.
    Result<std::optional<Item>> Next();
    // Back to the directory's start.
    void Rewind();
    // The directory's descriptor, owned by the stream.
    int Fd() const;

private:
    explicit DirectoryStream(DIR* dir) : dir_(dir) {}
    DIR* dir_ = nullptr;
};

// Calls `visit` with the name and d_type of each entry but "." and ".."
// until it returns false. Fails when the directory could not be read.
Result<> EachEntry(int dirFd, const std::function<bool(std::string_view name, unsigned char type)>& visit);

// Up to `most` names of the regular files in the directory, in the order
// it yields them; names that start with '.' are left out, and an entry of
// unknown type is asked with fstatat (links not followed). Empty when the
// directory cannot be read.
std::vector<std::string> RegularFilesIn(int dirFd, size_t most = SIZE_MAX);

}  // namespace posix
