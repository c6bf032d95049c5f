/*
 * Splits an account's host field into a name and a port. ParseHostField() first cuts the field
 * into two views, by brackets or by a lone colon, and copies the name only into the result. The
 * name is checked before ParsePort() runs, so a bad name is reported ahead of a port that is no
 * number or out of range.
 */
#include <mail/HostField.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace mail {

namespace {

bool ValidHostName(std::string_view h)
{
    return !h.empty() && std::all_of(h.begin(), h.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':';
    });
}

posix::Result<uint16_t, HostFieldError> ParsePort(std::string_view v)
{
    const char* end = v.data() + v.size();
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(v.data(), end, n);
    // from_chars() stops at the first byte that is no digit, so ptr != end refuses "110x"; n is
    // wide enough to hold 65536, which the range test then refuses.
    if (ec != std::errc() || ptr != end || v.empty() || n < 1 || n > 65535)
        return HostFieldError::kPort;
    return static_cast<uint16_t>(n);
}

}  // namespace

posix::Result<HostAndPort, HostFieldError> ParseHostField(std::string_view field)
{
    std::string_view name = field;
    std::string_view portText;
    if (!field.empty() && field[0] == '[') {
        size_t close = field.find(']');
        if (close == std::string_view::npos)
            return HostFieldError::kBrackets;
        name = field.substr(1, close - 1);
        std::string_view rest = field.substr(close + 1);
        if (!rest.empty() && rest[0] != ':')
            return HostFieldError::kBrackets;
        if (rest.size() == 1)
            return HostFieldError::kPort;
        portText = rest.empty() ? rest : rest.substr(1);
    } else if (size_t colon = field.find(':');
               colon != std::string_view::npos && field.find(':', colon + 1) == std::string_view::npos) {
        // Exactly one colon: "localhost:995" gives "localhost" and "995", while "::1" has two and
        // stays whole as the name.
        name = field.substr(0, colon);
        portText = field.substr(colon + 1);
        if (portText.empty())
            return HostFieldError::kPort;
    }
    if (!ValidHostName(name) || name.find_first_of("[]") != std::string_view::npos)
        return HostFieldError::kName;
    uint16_t port = 0;
    if (!portText.empty())
        port = TRY(ParsePort(portText));
    return HostAndPort{std::string(name), port};
}

}  // namespace mail
