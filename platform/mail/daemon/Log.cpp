/*
 * Turns each Info() or Error() call into one line and sends it to standard error or, after
 * UseFile(), to a file that is rotated when full. Both calls go through Write(), which holds one
 * lock while it chooses the line's form, rotates and writes. Text from a server is prepared
 * beforehand by the caller: Sanitized() escapes and shortens it, and Masked() first blanks out
 * secrets in their literal, hex and base64 forms.
 */
#include "Log.h"

#include <mail/pop3/Base64.h>
#include <posix/Files.h>
#include <posix/Io.h>
#include <posix/UniqueFd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace mail::daemon::log {

namespace {

// Enough for a server's one-line reason; more is noise.
constexpr size_t kMaxLoggedBytes = 200;

// Guards the path, descriptor and byte count below. It is held through the write itself, so a
// rotation cannot change the descriptor under another thread's line.
std::mutex gLogLock;
std::string gPath;  // the log file, empty while logging to stderr
posix::UniqueFd gFile;
// The size found at opening plus what was written since, which saves a stat for every line.
long gFileBytes = 0;

// Standard error is the journal's stream: it wants a priority prefix and
// keeps its own time stamps.
bool StderrIsJournal()
{
    // JOURNAL_STREAM gives the device and inode of the journal's stream. Children inherit the
    // variable even when their standard error is redirected, so it counts only if descriptor 2 is
    // that very stream. The answer is worked out once and kept.
    static const bool journal = [] {
        const char* stream = std::getenv("JOURNAL_STREAM");
        unsigned long long dev = 0, ino = 0;
        if (stream == nullptr || std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2)
            return false;
        const posix::Result<struct stat> st = posix::StatOf(2);
        return st && st.Value().st_dev == dev && st.Value().st_ino == ino;
    }();
    return journal;
}

// *bytes is left alone when the size cannot be read, so callers set it to 0 first.
posix::Result<posix::UniqueFd> OpenLog(const std::string& path, long* bytes)
{
    posix::UniqueFd fd = TRY(posix::OpenAt(AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600));
    if (const posix::Result<struct stat> st = posix::StatOf(fd.Get()))
        *bytes = static_cast<long>(st.Value().st_size);
    return fd;
}

// Called with the lock held.
void RotateIfFull()
{
    if (gPath.empty() || gFileBytes < kMaxLogBytes)
        return;
    if (!posix::RenameAt(AT_FDCWD, gPath, AT_FDCWD, gPath + ".1"))
        return;  // keep writing where we are rather than lose lines
    long bytes = 0;
    // Until this succeeds gFile still refers to the renamed file, and lines go on into it.
    if (posix::Result<posix::UniqueFd> fd = OpenLog(gPath, &bytes)) {
        gFile = fd.TakeValue();
        gFileBytes = bytes;
    }
}

// `priority` is the syslog level (6 informational, 3 error) and appears only in the journal's
// prefix.
void Write(int priority, const char* level, const char* format, va_list args)
{
    // A longer message is cut at 1023 characters. Formatting is done before the lock is taken, so
    // other threads do not wait for it.
    char line[1024];
    std::vsnprintf(line, sizeof line, format, args);
    std::string text;
    std::lock_guard lock(gLogLock);
    if (gPath.empty() && StderrIsJournal()) {
        text = "<" + std::to_string(priority) + ">" + level + ": " + line + "\n";
    } else {
        std::time_t now = std::time(nullptr);
        struct tm utc;
        gmtime_r(&now, &utc);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
        text = std::string(stamp) + " mail_daemon[" + std::to_string(::getpid()) + "] " + level + ": " +
               line + "\n";
    }
    if (gPath.empty()) {
        (void)posix::WriteAll(2, text);  // nowhere left to say that stderr failed
        return;
    }
    RotateIfFull();
    if (posix::WriteAllToFile(gFile.Get(), text))
        gFileBytes += static_cast<long>(text.size());
}

bool IsBase64Char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
}

bool IsHexChar(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Marks every occurrence of `pattern` in `text`, widened over the
// neighbouring characters that `word` accepts (when given).
void Mark(std::string_view text, std::string_view pattern, bool (*word)(char), std::vector<bool>* masked)
{
    // An empty pattern is found at every position, and widening would then mask every word of the
    // text.
    if (pattern.empty())
        return;
    // The search resumes one character on, not after the match, so overlapping matches count: "aa"
    // in "aaa" marks all three characters.
    for (size_t at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, at + 1)) {
        size_t begin = at, end = at + pattern.size();
        while (word != nullptr && begin > 0 && word(text[begin - 1]))
            --begin;
        while (word != nullptr && end < text.size() && word(text[end]))
            ++end;
        std::fill(masked->begin() + static_cast<ptrdiff_t>(begin),
                  masked->begin() + static_cast<ptrdiff_t>(end), true);
    }
}

mail::Secret Hex(std::string_view bytes, const char* digits)
{
    mail::Secret out;
    out.Reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        const char pair[2] = {digits[c >> 4], digits[c & 15]};
        out.Append(std::string_view(pair, 2));
    }
    return out;
}

// The base64 characters that depend on `secret` alone when it starts
// `offset` bytes into the encoded data.
mail::Secret Base64Core(std::string_view secret, size_t offset)
{
    mail::Secret shifted(std::string(offset, '\0'));
    shifted.Append(secret);
    const mail::Secret encoded = mail::pop3::EncodeSecretBase64(shifted.View());
    // Character i of base64 holds bits 6i to 6i+5, so the first is rounded up and the end down to
    // drop characters shared with neighbouring bytes. Three secret bytes at offset 1 fill bits 8
    // to 31: first = 13 / 6 = 2, end = 32 / 6 = 5, and characters 2 to 4 remain.
    const size_t first = (8 * offset + 5) / 6;
    const size_t end = 8 * (offset + secret.size()) / 6;
    return end > first ? mail::Secret(encoded.View().substr(first, end - first)) : mail::Secret();
}

void MarkSecret(std::string_view text, std::string_view secret, std::vector<bool>* masked)
{
    Mark(text, secret, nullptr, masked);
    // One or two bytes leave at most two base64 characters, which would match inside ordinary
    // words.
    if (secret.size() < kMinEncodedSecretBytes)
        return;
    for (const char* digits : {"0123456789abcdef", "0123456789ABCDEF"})
        Mark(text, Hex(secret, digits).View(), IsHexChar, masked);
    // Three bytes make four characters, so offset 3 would give the same characters as offset 0.
    for (size_t offset = 0; offset < 3; ++offset)
        Mark(text, Base64Core(secret, offset).View(), IsBase64Char, masked);
}

}  // namespace

void Info(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Write(6, "info", format, args);
    va_end(args);
}

void Error(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Write(3, "error", format, args);
    va_end(args);
}

posix::Result<> UseFile(const std::string& path)
{
    long bytes = 0;
    posix::Result<posix::UniqueFd> fd = OpenLog(path, &bytes);
    if (!fd)
        return posix::Explained(fd.Failure(), path);
    // The file is already open here, so a failure above has changed nothing. All three values
    // change under one lock, and no line sees a new path with the old descriptor.
    std::lock_guard lock(gLogLock);
    gFile = fd.TakeValue();
    gPath = path;
    gFileBytes = bytes;
    return {};
}

std::string Sanitized(std::string_view untrusted)
{
    std::string out;
    // The cut counts input bytes: 200 of them can grow to 800 characters when each is escaped.
    for (unsigned char c : untrusted.substr(0, kMaxLoggedBytes)) {
        // The backslash is escaped as well (\x5c), so a literal "\x0a" sent by the server cannot
        // be mistaken for an escaped line feed.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    if (untrusted.size() > kMaxLoggedBytes)
        out += "...";
    return out;
}

std::string Masked(std::string_view untrusted, std::span<const mail::Secret> secrets)
{
    // Matches are collected against the unchanged text before anything is replaced; replacing
    // secret by secret could break up a match that overlaps another.
    std::vector<bool> masked(untrusted.size(), false);
    for (const mail::Secret& secret : secrets)
        MarkSecret(untrusted, secret.View(), &masked);
    std::string kept;
    // A run of masked characters gives a single "***", whatever its length, so the length of the
    // secret does not show.
    for (size_t i = 0; i < untrusted.size(); ++i) {
        if (!masked[i])
            kept += untrusted[i];
        else if (i == 0 || !masked[i - 1])
            kept += "***";
    }
    // Sanitizing comes last: cutting or escaping first could split or alter a secret so that it is
    // no longer recognised.
    return Sanitized(kept);
}

}  // namespace mail::daemon::log
