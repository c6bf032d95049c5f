#pragma once
// The account file: five lines per account (name, user, password, POP host,
// destination directory), each ended by a line feed, no header, bytes as
// they are. The reader works on any byte source, so it can be tested and
// fuzzed without a file; the writer replaces the file atomically and only
// ever as the user's own.
//
// Reading a line, as the format's files need it:
// - a line is the bytes up to, not including, the next LF; the last line of
//   the file may lack its LF; a line can be read while a byte is left;
// - CR is an ordinary byte of the value (no CR LF handling);
// - a NUL byte ends the value: the rest of that line is dropped, since a
//   field cannot hold text after its terminator;
// - a line longer than its field keeps the first bytes that fit (31 or 63)
//   without splitting a UTF-8 sequence and drops the rest of the line, so
//   the records after it are still read in step. No field is ever written
//   past its width; every field is terminated within it.

#include "store/Eintrag.h"

#include <posix/Result.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace store {

// The account file's name, relative to the current working directory.
inline constexpr const char* kAccountFileName = "corvane.dat";

// Where the reader takes its bytes from.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // The next byte (0..255), or -1 at the end or after a read error.
    virtual int Next() = 0;
};

class BufferSource : public ByteSource {
public:
    explicit BufferSource(std::string_view bytes) : fBytes(bytes) {}
    int Next() override;

private:
    std::string_view fBytes;
    size_t fPos = 0;
};

// Reads a stdio stream the caller opened and closes. A read error counts as
// the end of the file.
class StreamSource : public ByteSource {
public:
    explicit StreamSource(std::FILE* file) : fFile(file) {}
    int Next() override;

private:
    std::FILE* fFile;
};

// Reads one line into a field of `width` bytes (terminator included) by the
// rules above. False, with the field emptied, when no byte was left.
[[nodiscard]] bool ReadLine(ByteSource& source, char* field, size_t width);

// Reads the next record's five fields into `entry` (links and number are not
// touched). False when not even its first line could be read; a record cut
// short by the end gets empty fields for its missing lines.
[[nodiscard]] bool ReadRecord(ByteSource& source, Eintrag& entry);

// Appends one record's five lines, each field up to its terminator.
void FormatRecord(const Eintrag& entry, std::string& out);

enum class SaveStatus {
    ForeignLink,    // a link on the way belongs to another user
    ForeignFile,    // the file at the end belongs to another user
    NotAFile,       // the name stands for a directory, a FIFO, a device ...
    ResolveFailed,  // a link could not be followed (a loop, unreadable)
    CreateFailed,   // no temporary file beside the target
    WriteFailed,    // writing, flushing or closing the temporary file failed
    RenameFailed,   // the temporary file could not replace the target
};

struct SaveFailure {
    SaveStatus status = SaveStatus::WriteFailed;
    std::string where;   // the link or file at fault, as the links named it
    int error = 0;       // the errno value, where one applies
    unsigned owner = 0;  // ForeignLink, ForeignFile: whose it is
};

// Replaces the file at `path` with `content`, for a file that holds
// secrets. Symbolic links at `path` are followed only while each one, and
// the file they lead to, is the calling user's own (effective uid): a link
// or a file of anyone else is refused, and so is anything but a regular
// file, which is never opened. The content goes into a new temporary file
// (0600 from its creation) beside the target, is flushed and synced, then
// renamed over the target's name, and the directory is synced. The new file
// keeps the mode and group of the user's own file it replaces; a new one is
// made 0600. The link chain stays as it was. On any failure the target is
// left exactly as it was, the temporary file is removed, and the failure
// says where and why. Any thread; blocks on the file system only.
posix::Result<void, SaveFailure> WritePrivateFile(const std::string& path, std::string_view content);

// The reason of a failed save in a few words, naming the link or file at
// fault; no content of the file.
std::string Describe(const SaveFailure& failure);

enum class ReadStatus {
    Missing,        // no file of that name
    ForeignLink,    // a link on the way belongs to another user
    ForeignFile,    // the file belongs to another user
    NotAFile,       // a directory, a FIFO, a device ...
    ResolveFailed,  // a link could not be followed, or a directory opened
    OpenToOthers,   // group or others may read or write it
    ReadFailed,     // opening or reading it failed
};

struct ReadFailure {
    ReadStatus status = ReadStatus::ReadFailed;
    std::string where;   // the link or file at fault, as the links named it
    int error = 0;       // the errno value, where one applies
    unsigned owner = 0;  // ForeignLink, ForeignFile: whose it is
    unsigned mode = 0;   // OpenToOthers: its permission bits
};

// How the account file is read, by who reads it.
enum class ReadMode {
    // The program at its start, as it always has: the name as it stands,
    // through any link, another user's file included where it may be read.
    // It must be a regular file: it is opened without waiting, so a FIFO
    // cannot block the start, and a FIFO or device is refused before a byte
    // is read. A missing file is no failure but no accounts; a read error
    // part-way ends the records there. A failure names the path as given.
    Program,
    // A program that uses the passwords with nobody watching (mailcheck
    // from a timer): links are followed as WritePrivateFile follows them,
    // only while each one and the file are the user's own; the file must be
    // a regular file that no one but its owner may read or write, since it
    // holds passwords and says where they are sent. A missing file and a
    // read error part-way are failures. A FIFO or device is never opened.
    // A failure names the link or file at fault as the links named it.
    Private,
};

// Reads the account file at `path` as `mode` says. Its records are read
// with ReadRecord, in file order (links and numbers zero). On failure
// nothing is returned (passwords read so far are wiped) and the failure
// says where and why. Any thread; blocks on the file system only.
posix::Result<std::vector<Eintrag>, ReadFailure> ReadAccounts(const std::string& path, ReadMode mode);

// The strict reading, by its older name.
inline posix::Result<std::vector<Eintrag>, ReadFailure> ReadPrivateAccounts(const std::string& path)
{
    return ReadAccounts(path, ReadMode::Private);
}

// Overwrites the passwords of `accounts` in a way the compiler keeps, for
// copies about to be freed.
void WipePasswords(std::vector<Eintrag>* accounts);

// The reason of a failed read in a few words, naming the link or file at
// fault and what to do where the user can fix it; no content of the file.
std::string Describe(const ReadFailure& failure);

}  // namespace store
