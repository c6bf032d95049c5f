/*
 * Builds numbered test messages whose bytes depend only on an index and a size, and checks a
 * fetcher's output by building each message again and comparing. Both checks read the index out of
 * the Message-ID line, bound it, compare the whole text and count it in a table of those seen. The
 * Maildir-like check can first strip headers put in front, while the mbox check splits the file
 * and undoes its quoting. The expected server changes live in one file-wide setting, so they must
 * be set before a check that depends on them.
 */
#include "Messages.h"

#include <MailText.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

namespace bench {

namespace {

namespace fs = std::filesystem;

constexpr char kFirstHeader[] = "From: bench@example.org\n";

std::string ReadAll(const fs::path& path)
{
    // A file that cannot be opened reads as empty, which the callers then report as a wrong
    // message or mbox.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Drops header lines a fetcher added in front of the message's own first
// header; false when what stands there is not a header block.
bool StripPrefix(std::string* bytes)
{
    size_t at = bytes->find(std::string("\n") + kFirstHeader);
    if (bytes->compare(0, sizeof kFirstHeader - 1, kFirstHeader) == 0)
        return true;
    if (at == std::string::npos)
        return false;
    // Walks the lines up to the newline at `at`. With "Received: x\n\tby y\n" in front, `at` is
    // 17, the tab marks a continuation line, and 18 bytes are erased.
    for (size_t line = 0; line <= at;) {
        size_t end = bytes->find('\n', line);
        char c = (*bytes)[line];
        bool header = c == ' ' || c == '\t' || bytes->find(':', line) < end;
        if (!header)
            return false;
        line = end + 1;
    }
    bytes->erase(0, at + 1);
    return true;
}

int IndexOf(const std::string& bytes)
{
    static const std::string kKey = "\nMessage-ID: <";
    size_t at = bytes.find(kKey);
    if (at == std::string::npos)
        return -1;
    return std::atoi(bytes.c_str() + at + kKey.size());
}

// One message of an mboxrd file: its lines behind the From line, one '>'
// taken off each quoted ">*From " line, the blank separator line dropped.
bool Unquote(const std::string& text, size_t begin, size_t end, std::string* message)
{
    message->clear();
    for (size_t line = begin; line < end;) {
        // Caps the line at `end`, also when no newline is found, so `stop` never reaches into the
        // next entry.
        size_t stop = std::min(text.find('\n', line), end - 1) + 1;
        size_t quotes = text.find_first_not_of('>', line);
        // ">From x" becomes "From x" and ">>From x" becomes ">From x"; a '>' before other text
        // stays.
        bool quoted = quotes > line && quotes < stop && text.compare(quotes, 5, "From ") == 0;
        message->append(text, quoted ? line + 1 : line, stop - (quoted ? line + 1 : line));
        line = stop;
    }
    // The last line's own newline plus the separator make the two expected here; only the
    // separator is removed.
    if (message->size() < 2 || message->compare(message->size() - 2, 2, "\n\n") != 0)
        return false;
    message->pop_back();
    return true;
}

}  // namespace

std::string MakeMessage(int index, size_t bytes)
{
    std::string m = std::string(kFirstHeader) + "To: user@example.org\nSubject: message " +
                    std::to_string(index) + "\nMessage-ID: <" + std::to_string(index) + "@bench.example>\n\n";
    static const std::string kLines[] = {
        "The quick brown fox jumps over the lazy dog; 0123456789 abcdefghijklmnopq\n",
        ".\n",
        "..\n",
        ".a line that starts with a dot\n",
        "From the desk of nobody: a line an mbox would quote\n",
        "From \n",
    };
    // One byte stays reserved for the final newline. For index 7 the headers take 95 bytes, so a
    // size of 100 gets no full line, four 'x' and the newline; sizes below 96 still give 96 bytes.
    for (size_t i = 0; m.size() + kLines[i % std::size(kLines)].size() + 1 <= bytes; ++i)
        m += kLines[i % std::size(kLines)];
    if (m.size() + 1 < bytes)
        m.append(bytes - m.size() - 1, 'x');
    m += '\n';
    return m;
}

namespace {
// Holds until ExpectMboxChanges replaces it as a whole; the default expects messages unchanged.
MboxChanges gMbox;

std::string Quoted(const std::string& message)
{
    std::string out;
    for (size_t at = 0; at < message.size();) {
        size_t end = message.find('\n', at);
        end = end == std::string::npos ? message.size() : end + 1;
        // The header "From:" is not touched, since its fifth character is a colon and not a space.
        if (message.compare(at, 5, "From ") == 0)
            out += '>';
        out.append(message, at, end - at);
        at = end;
    }
    return out;
}

// The message without the headers listed in gMbox.addedHeaders.
std::string WithoutAdded(const std::string& message)
{
    return fixture::WithoutHeaderFields(message, gMbox.addedHeaders);
}

// Quoting and the extra blank line are applied to the expected text, whereas added headers are
// removed from the fetched text.
std::string AsServed(const std::string& message)
{
    std::string out = gMbox.quoted ? Quoted(message) : message;
    if (gMbox.blankLineKept)
        out += '\n';
    return out;
}
}  // namespace

void ExpectMboxChanges(MboxChanges changes)
{
    gMbox = std::move(changes);
}

std::string VerifyDelivered(const std::string& dir, int count, size_t bytes, bool prefixedHeaders)
{
    std::vector<int> seen(static_cast<size_t>(count), 0);
    std::error_code ec;
    int files = 0;
    for (const auto& item : fs::recursive_directory_iterator(dir, ec)) {
        if (!item.is_regular_file())
            continue;
        ++files;
        std::string got = ReadAll(item.path());
        // Must come before the index is read and the bytes compared, as both need the message's
        // own headers.
        if (prefixedHeaders && !StripPrefix(&got))
            return item.path().string() + ": not a message behind added headers";
        int index = IndexOf(got);
        // Also keeps the index within `seen`.
        if (index < 0 || index >= count)
            return item.path().string() + ": not one of the messages";
        if (WithoutAdded(got) != AsServed(MakeMessage(index, bytes)))
            return item.path().string() + ": message " + std::to_string(index) + " differs";
        if (++seen[static_cast<size_t>(index)] > 1)
            return "message " + std::to_string(index) + " delivered twice";
    }
    // With every index in range and none repeated, an equal count proves that no message is
    // missing.
    if (files != count)
        return std::to_string(files) + " files for " + std::to_string(count) + " messages";
    return {};
}

std::string VerifyMbox(const std::string& path, int count, size_t bytes)
{
    const std::string text = ReadAll(path);
    // An empty mbox fails here, even when `count` is 0.
    if (text.rfind("From ", 0) != 0)
        return path + ": does not start with a From line";
    std::vector<int> seen(static_cast<size_t>(count), 0);
    int messages = 0;
    std::string message;
    for (size_t from = 0; from < text.size(); ++messages) {
        size_t body = text.find('\n', from);
        if (body == std::string::npos)
            return path + ": a From line without its message";
        // The match begins at the separator's newline, so `end` takes in that blank line and is
        // where the next From line starts. A body line left unquoted by the writer would split its
        // message here and fail the checks below.
        size_t next = text.find("\nFrom ", body);
        size_t end = next == std::string::npos ? text.size() : next + 1;
        if (!Unquote(text, body + 1, end, &message))
            return path + ": message " + std::to_string(messages + 1) + " lacks its blank line";
        int index = IndexOf(message);
        if (index < 0 || index >= count)
            return path + ": message " + std::to_string(messages + 1) + " is not one of ours";
        if (WithoutAdded(message) != MakeMessage(index, bytes))
            return path + ": message " + std::to_string(index) + " differs";
        if (++seen[static_cast<size_t>(index)] > 1)
            return path + ": message " + std::to_string(index) + " delivered twice";
        from = end;
    }
    if (messages != count)
        return path + ": " + std::to_string(messages) + " messages for " + std::to_string(count);
    return {};
}

}  // namespace bench
