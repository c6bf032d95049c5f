#include "store/AccountFile.h"

#include "store/OwnLinks.h"

#include <posix/AtomicFile.h>

#include <cstdio>
#include <cstring>
#include <system_error>

#include <sys/stat.h>

namespace store {

namespace {

// A UTF-8 sequence has at most four bytes: how far a cut looks back.
constexpr size_t kMaxSequenceBytes = 4;

bool IsContinuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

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
    (void)ReadLine(source, entry.user, sizeof entry.user);          // a missing line is an empty field
    (void)ReadLine(source, entry.password, sizeof entry.password);  // a missing line is an empty field
    (void)ReadLine(source, entry.popHost, sizeof entry.popHost);    // a missing line is an empty field
    (void)ReadLine(source, entry.destDir, sizeof entry.destDir);    // a missing line is an empty field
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

// A new account file is the user's alone: it holds passwords.
constexpr mode_t kNewFileMode = 0600;

// Writes `content` beside the place's name and renames it over that name.
// The rename replaces the name, never the file behind it, so whatever was
// put there meanwhile, the file there afterwards is this user's own. It
// keeps the mode and group of the user's own file it replaces.
posix::Result<void, SaveFailure> Replace(const Place& place, std::string_view content)
{
    posix::WriteOptions options;
    options.mode = kNewFileMode;
    options.like = place.existing ? &*place.existing : nullptr;
    auto written = posix::WriteFileAt(place.dir.Get(), place.name, content, options);
    if (written)
        return {};
    const posix::WriteError& failed = written.Failure();
    switch (failed.step) {
    case posix::WriteError::Step::Create: return Failure(SaveStatus::CreateFailed, place.shown, failed.code);
    case posix::WriteError::Step::Write: return Failure(SaveStatus::WriteFailed, place.shown, failed.code);
    case posix::WriteError::Step::Rename: return Failure(SaveStatus::RenameFailed, place.shown, failed.code);
    case posix::WriteError::Step::SyncDirectory:
        // NOTE: the rename has happened; it cannot be undone and only means
        // the new name may not yet be durable.
        return {};
    }
    return {};
}

std::string ErrorText(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

}  // namespace

posix::Result<void, SaveFailure> WritePrivateFile(const std::string& path, std::string_view content)
{
    Place place;
    TRY(Locate(path, &place));
    return Replace(place, content);
}

std::string Describe(const ReadFailure& result)
{
    const std::string& where = result.where;
    switch (result.status) {
    case ReadStatus::Missing: return "there is no file " + where;
    case ReadStatus::ForeignLink:
        return "the link " + where + " belongs to another user (uid " + std::to_string(result.owner) + ")";
    case ReadStatus::ForeignFile:
        return "the file " + where + " belongs to another user (uid " + std::to_string(result.owner) + ")";
    case ReadStatus::NotAFile: return where + " is not a regular file";
    case ReadStatus::ResolveFailed: return "cannot follow " + where + ": " + ErrorText(result.error);
    case ReadStatus::OpenToOthers: {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", result.mode);
        return "the file " + where +
               " holds passwords but other users may read or change it"
               " (mode " +
               mode + "); make it yours alone: chmod 600 " + where;
    }
    case ReadStatus::ReadFailed: return "cannot read " + where + ": " + ErrorText(result.error);
    }
    return "unknown failure";
}

std::string Describe(const SaveFailure& result)
{
    const std::string& where = result.where;
    switch (result.status) {
    case SaveStatus::ForeignLink:
        return "the link " + where + " belongs to another user (uid " + std::to_string(result.owner) + ")";
    case SaveStatus::ForeignFile:
        return "the file " + where + " belongs to another user (uid " + std::to_string(result.owner) + ")";
    case SaveStatus::NotAFile: return where + " is not a regular file";
    case SaveStatus::ResolveFailed: return "cannot follow " + where + ": " + ErrorText(result.error);
    case SaveStatus::CreateFailed:
        return "cannot create a file beside " + where + ": " + ErrorText(result.error);
    case SaveStatus::WriteFailed: return "cannot write beside " + where + ": " + ErrorText(result.error);
    case SaveStatus::RenameFailed: return "cannot replace " + where + ": " + ErrorText(result.error);
    }
    return "unknown failure";
}

}  // namespace store
