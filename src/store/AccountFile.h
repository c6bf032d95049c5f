#pragma once
// The account file: five lines per account (name, user, password, POP host,
// destination directory), each ended by a line feed, no header, bytes as
// they are. The reader works on any byte source, so it can be tested and
// fuzzed without a file; the writer replaces the file atomically.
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

#include <cstdio>
#include <string>
#include <string_view>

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
    Ok,
    ResolveFailed,  // a symbolic link could not be followed
    CreateFailed,   // no temporary file beside the target
    WriteFailed,    // writing, flushing or closing the temporary file failed
    RenameFailed,   // the temporary file could not replace the target
};

// Replaces the file at `path` with `content`: writes a temporary file in the
// target's directory, flushes and syncs it, renames it over the target and
// syncs the directory. A symbolic link at `path` is followed, so the file it
// points to is replaced and the link stays. The new file keeps an existing
// target's permission bits (and, where the process may, its owner); a new
// one is made 0600. On any failure the target is left exactly as it was and
// the temporary file is removed. Any thread; blocks on the file system only.
[[nodiscard]] SaveStatus WriteFileAtomically(const std::string& path, std::string_view content);

}  // namespace store
