#include "Envelope.h"

#include <mail/deliver/Destination.h>
#include <posix/Files.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace mail::deliver {

namespace {

// Return-Path is the first line a delivering server writes; a header this
// long without one has none worth finding, and the bound keeps a huge
// message from being read twice.
constexpr size_t kMaxHeaderScanBytes = 256 * 1024;
constexpr size_t kReadChunkBytes = 16 * 1024;

// The header of the file, up to the blank line that ends it (or the bound).
std::string ReadHeader(int fd)
{
    std::string header;
    std::vector<char> chunk(kReadChunkBytes);
    while (header.size() < kMaxHeaderScanBytes) {
        const size_t want = std::min(chunk.size(), kMaxHeaderScanBytes - header.size());
        const size_t got =
            posix::ReadSomeAt(fd, std::span<char>(chunk.data(), want), static_cast<off_t>(header.size()))
                .ValueOr(0);
        if (got == 0)
            break;
        const size_t from = header.size() < 3 ? 0 : header.size() - 3;
        header.append(chunk.data(), got);
        if (header.compare(0, 1, "\n") == 0 || header.compare(0, 2, "\r\n") == 0)
            return {};
        for (const char* end : {"\n\n", "\n\r\n"})
            if (size_t at = header.find(end, from); at != std::string::npos)
                return header.substr(0, at + 1);
    }
    return header;
}

bool NameIs(std::string_view line, std::string_view name)
{
    if (line.size() < name.size())
        return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i])
            return false;
    size_t i = name.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    return i < line.size() && line[i] == ':';
}

// The unfolded body of the first Return-Path field, or nullopt.
std::optional<std::string> FirstReturnPath(std::string_view header)
{
    std::optional<std::string> value;
    size_t pos = 0;
    while (pos < header.size()) {
        size_t end = header.find('\n', pos);
        if (end == std::string_view::npos)
            end = header.size();
        std::string_view line = header.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
        if (value && continuation) {
            value->append(line);
            continue;
        }
        if (value)
            return value;
        if (!continuation && NameIs(line, "return-path"))
            value = std::string(line.substr(line.find(':') + 1));
    }
    return value;
}

// The value without its comments: "(...)", nested, outside quoted strings.
std::string WithoutComments(std::string_view value)
{
    std::string out;
    int depth = 0;
    bool quoted = false;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\' && i + 1 < value.size() && (quoted || depth > 0)) {
            if (depth == 0)
                out.append(value.substr(i, 2));
            ++i;
        } else if (depth > 0) {
            depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        } else if (c == '"') {
            quoted = !quoted;
            out += c;
        } else if (c == '(' && !quoted) {
            depth = 1;
        } else {
            out += c;
        }
    }
    return out;
}

std::string_view Trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The address of a Return-Path value: inside its angle brackets (a source
// route "@a,@b:" dropped) or, for a lax writer, the bare value.
std::string AddressOf(std::string_view value)
{
    if (const size_t open = value.find('<'); open != std::string_view::npos) {
        const size_t close = value.find('>', open);
        if (close == std::string_view::npos)
            return {};
        value = value.substr(open + 1, close - open - 1);
        if (!value.empty() && value[0] == '@') {
            const size_t colon = value.find(':');
            value = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
        }
    }
    return std::string(Trimmed(value));
}

// What may stand between "MAIL FROM:<" and ">" and in a command line: no
// control byte, blank or bracket that would end or split it.
bool Acceptable(std::string_view address)
{
    if (address.size() > kMaxSenderBytes)
        return false;
    for (unsigned char c : address)
        if (c <= ' ' || c == 0x7f || c == '<' || c == '>')
            return false;
    return true;
}

}  // namespace

std::string EnvelopeSender(int fd)
{
    const std::optional<std::string> value = FirstReturnPath(ReadHeader(fd));
    if (!value)
        return {};
    std::string address = AddressOf(WithoutComments(*value));
    return Acceptable(address) ? address : std::string();
}

namespace detail {

std::string LocalUserName()
{
    std::vector<char> buffer(16 * 1024);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
        found->pw_name[0] != '\0')
        return found->pw_name;
    if (const char* user = std::getenv("USER"); user && user[0] != '\0')
        return user;
    return std::to_string(geteuid());
}

std::string RecipientOf(const std::string& configured)
{
    return configured.empty() ? LocalUserName() : configured;
}

}  // namespace detail

}  // namespace mail::deliver
