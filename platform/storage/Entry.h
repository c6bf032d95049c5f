#pragma once
// BEntry: a named place in the file system (a file, a directory, a link).
//
// An entry keeps the absolute host path that it stands for; it does not keep
// the file open, so the file may vanish under it (Exists then says false).
// Not thread-safe: one thread uses an entry at a time.

#include <app/SupportDefs.h>

#include <climits>
#include <string>

class BDirectory;

// Room for the longest leaf name the host allows, with its terminator.
constexpr size_t B_FILE_NAME_LENGTH = NAME_MAX + 1;

class BEntry {
public:
    BEntry() = default;
    // Stands for `path` (a platform path or a host path; see PlatformPath.h).
    // The entry need not exist; InitCheck fails only for an empty path.
    explicit BEntry(const char* path);

    status_t SetTo(const char* path);
    void Unset();
    // B_OK when the entry stands for a path, B_NO_INIT otherwise.
    status_t InitCheck() const;

    // True while the entry stands for something that exists (a dangling link
    // exists too: it is not followed). False for an unset entry.
    bool Exists() const;

    // Copies the leaf name, terminated, into `buffer`, which must hold
    // B_FILE_NAME_LENGTH bytes. B_NO_INIT for an unset entry.
    status_t GetName(char* buffer) const;
    // The absolute host path. B_NO_INIT for an unset entry.
    [[nodiscard]] status_t GetPath(std::string* path) const;

    // Moves the entry into `dir`, under `name` (relative to `dir`) or under
    // its own leaf name when `name` is null. With `clobber` an entry of that
    // name is replaced, else B_FILE_EXISTS. Across file systems a regular
    // file or link is copied into a temporary name in `dir`, made durable,
    // renamed into place and only then removed at its source; directories
    // are not moved across file systems (B_NOT_ALLOWED). On success the
    // entry stands for the moved file; on failure nothing has changed.
    [[nodiscard]] status_t MoveTo(BDirectory* dir, const char* name = nullptr, bool clobber = false);

private:
    friend class BDirectory;
    void SetAbsolute(std::string path) { fPath = std::move(path); }

    std::string fPath;  // absolute, no trailing slash; empty when unset
};

namespace storage {
// Maps an errno value onto the platform's status codes.
status_t StatusFromErrno(int error);
}  // namespace storage
