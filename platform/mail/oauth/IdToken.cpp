#include "IdToken.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <optional>

namespace mail::oauth {

namespace {

int Base64UrlValue(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '-')
        return 62;
    if (c == '_')
        return 63;
    return -1;
}

// RFC 7515 base64url, without padding.
std::optional<std::string> DecodeBase64Url(std::string_view text)
{
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const int value = Base64UrlValue(c);
        if (value < 0)
            return std::nullopt;
        bits = bits << 6 | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return out;
}

bool Printable(const std::string& text)
{
    return !text.empty() && text.size() <= kMaxIdentityBytes &&
           std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

bool SameName(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::vector<std::string> IdTokenIdentities(std::string_view idToken)
{
    const size_t first = idToken.find('.');
    const size_t second = first == std::string_view::npos ? first : idToken.find('.', first + 1);
    if (second == std::string_view::npos)
        return {};
    std::optional<std::string> payload = DecodeBase64Url(idToken.substr(first + 1, second - first - 1));
    if (!payload)
        return {};
    const nlohmann::json claims = nlohmann::json::parse(*payload, nullptr, false);
    if (!claims.is_object())
        return {};
    std::vector<std::string> identities;
    for (const char* name : {"email", "preferred_username", "upn"}) {
        auto it = claims.find(name);
        if (it != claims.end() && it->is_string() && Printable(it->get<std::string>()))
            identities.push_back(it->get<std::string>());
    }
    return identities;
}

std::string WrongAccount(const std::vector<std::string>& identities, const std::string& user)
{
    if (identities.empty() || std::any_of(identities.begin(), identities.end(),
                                          [&](const std::string& name) { return SameName(name, user); }))
        return {};
    return "signed in as " + identities.front() + ", not " + user + ": sign in again with " + user;
}

}  // namespace mail::oauth
