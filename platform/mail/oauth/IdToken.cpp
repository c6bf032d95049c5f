/*
 * Reads who signed in from an ID token's payload and compares it with the account's user name.
 * IdTokenIdentities() gathers the usable claims, and WrongAccount() turns a mismatch into a
 * message. A token that cannot be read yields an empty list, which WrongAccount() lets pass.
 */
#include "IdToken.h"

#include <mail/pop3/Base64.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace mail::oauth {

namespace {

bool Printable(const std::string& text)
{
    // Spaces, control characters and non-ASCII bytes are refused, so none reaches the message
    // built from a claim.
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
    // For "aaa.bbb.ccc" the dots are at 3 and 7, so substr(4, 3) gives "bbb".
    const posix::Result<std::string> payload =
        pop3::DecodeBase64Url(idToken.substr(first + 1, second - first - 1));
    if (!payload)
        return {};
    // With exceptions off, bad JSON gives a discarded value, which is no object either.
    const nlohmann::json claims = nlohmann::json::parse(payload.Value(), nullptr, false);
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
    // The first identity is the one named, so `email` comes before the others.
    return "signed in as " + identities.front() + ", not " + user + ": sign in again with " + user;
}

}  // namespace mail::oauth
