#pragma once
// BDirectory: an open directory whose entries can be walked.
//
// The walk yields every entry except "." and "..", in the order the host
// returns them, and never follows links. Not thread-safe.

#include <app/SupportDefs.h>
#include <storage/Entry.h>

#include <posix/DirectoryEntries.h>

#include <optional>
#include <string>
#include <sys/types.h>

class BDirectory {
public:
    BDirectory() = default;
    // Opens `path` (a platform path or a host path); see InitCheck.
    explicit BDirectory(const char* path);
    ~BDirectory();
    BDirectory(const BDirectory&) = delete;
    BDirectory& operator=(const BDirectory&) = delete;

    // Opens the directory that `entry` stands for. B_OK only when it is a
    // directory (a link to one does not count) and could be opened;
    // B_NOT_A_DIRECTORY, B_ENTRY_NOT_FOUND or another error otherwise, and
    // the object is unset then.
    [[nodiscard]] status_t SetTo(const BEntry* entry);
    [[nodiscard]] status_t SetTo(const char* path);
    void Unset();
    // B_OK when a directory is open, else the error of the last SetTo
    // (B_NO_INIT for a fresh object).
    status_t InitCheck() const { return fInit; }

    // Makes `entry` stand for this directory itself.
    status_t GetEntry(BEntry* entry) const;
    // Advances the walk: `entry` stands for the next entry. At the end, or on
    // a read error, `entry` is left unset and B_ENTRY_NOT_FOUND is returned.
    // With `traverse` a link is resolved to its target.
    status_t GetNextEntry(BEntry* entry, bool traverse = false);
    // Starts the walk over.
    status_t Rewind();

    // The open directory's descriptor (-1 when unset); owned by this object.
    int Descriptor() const;
    const std::string& Path() const { return fPath; }

private:
    std::optional<posix::DirectoryStream> fStream;  // at this instance's own position
    std::string fPath;
    status_t fInit = B_NO_INIT;
};

// Creates the directory `path` (a platform path or a host path) with `mode`,
// and its missing parents with the same mode; existing ones are left as they
// are. B_OK when `path` is a directory afterwards, also when it was one
// before; else the first error, e.g. B_NOT_A_DIRECTORY when a file is in the
// way, B_PERMISSION_DENIED, or B_BAD_VALUE for an empty path.
[[nodiscard]] status_t create_directory(const char* path, mode_t mode);
