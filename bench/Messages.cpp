#include "Messages.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace bench {

namespace {

namespace fs = std::filesystem;

constexpr char kFirstHeader[] = "From: bench@example.org\n";

std::string ReadAll(const fs::path& path)
{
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
    for (size_t i = 0; m.size() + kLines[i % std::size(kLines)].size() + 1 <= bytes; ++i)
        m += kLines[i % std::size(kLines)];
    if (m.size() + 1 < bytes)
        m.append(bytes - m.size() - 1, 'x');
    m += '\n';
    return m;
}

namespace {
MboxChanges gMbox;

std::string Quoted(const std::string& message)
{
    std::string out;
    for (size_t at = 0; at < message.size();) {
        size_t end = message.find('\n', at);
        end = end == std::string::npos ? message.size() : end + 1;
        if (message.compare(at, 5, "From ") == 0)
            out += '>';
        out.append(message, at, end - at);
        at = end;
    }
    return out;
}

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
    gMbox = changes;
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
        if (prefixedHeaders && !StripPrefix(&got))
            return item.path().string() + ": not a message behind added headers";
        int index = IndexOf(got);
        if (index < 0 || index >= count)
            return item.path().string() + ": not one of the messages";
        if (got != AsServed(MakeMessage(index, bytes)))
            return item.path().string() + ": message " + std::to_string(index) + " differs";
        if (++seen[static_cast<size_t>(index)] > 1)
            return "message " + std::to_string(index) + " delivered twice";
    }
    if (files != count)
        return std::to_string(files) + " files for " + std::to_string(count) + " messages";
    return {};
}

}  // namespace bench
