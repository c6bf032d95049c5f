/*
 * Tells the host forms apart by a leading bracket and the number of colons, then checks name and
 * port text; the outputs are written only after both pass, so a failure leaves them untouched.
 */
#include <mail/HostField.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace mail {

namespace {

bool ValidHostName(std::string_view h)
{
    // The unsigned char parameter matters: isalnum is undefined for negative char values.
    return !h.empty() && std::all_of(h.begin(), h.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':';
    });
}

bool ParsePort(std::string_view v, int64_t* out)
{
    const char* end = v.data() + v.size();
    auto [ptr, ec] = std::from_chars(v.data(), end, *out);
    // Requiring ptr == end refuses trailing text such as "110x".
    return ec == std::errc() && ptr == end && !v.empty() && *out >= 1 && *out <= 65535;
}

}  // namespace

bool ParseHostField(std::string_view field, std::string* host, uint16_t* port)
{
    std::string_view name = field;
    std::string_view portText;
    if (!field.empty() && field[0] == '[') {
        size_t close = field.find(']');
        if (close == std::string_view::npos)
            return false;
        name = field.substr(1, close - 1);
        std::string_view rest = field.substr(close + 1);
        // After the bracket comes nothing or a colon with text: "[::1]:" and "[::1]110" both fail.
        if (!rest.empty() && (rest[0] != ':' || rest.size() == 1))
            return false;
        portText = rest.empty() ? rest : rest.substr(1);
    } else if (size_t colon = field.find(':');
               colon != std::string_view::npos && field.find(':', colon + 1) == std::string_view::npos) {
        // Exactly one colon marks a port; "::1" has two and stays whole.
        name = field.substr(0, colon);
        portText = field.substr(colon + 1);
        if (portText.empty())
            return false;
    }
    if (!ValidHostName(name) || name.find_first_of("[]") != std::string_view::npos)
        return false;
    // Stays 0 without a port; ParsePort refuses a written 0, so the two cannot be confused.
    int64_t n = 0;
    if (!portText.empty() && !ParsePort(portText, &n))
        return false;
    *host = std::string(name);
    *port = static_cast<uint16_t>(n);
    return true;
}

}  // namespace mail
