#include "TokenStore.h"

#include <storage/AtomicFile.h>

#include <nlohmann/json.hpp>

#include <cerrno>

namespace mail::oauth {

namespace {

using nlohmann::json;
using std::chrono::system_clock;

json Read(const std::string& path)
{
    std::string text;
    if (storage::ReadWholeFile(path, kMaxTokenFileBytes, &text) != 0)
        return json::array();
    json all = json::parse(text, nullptr, false);
    return all.is_array() ? all : json::array();
}

// Host and user are bytes as the account has them, not always UTF-8, which
// JSON strings must be: the key is their hex.
std::string KeyOf(const std::string& host, const std::string& user)
{
    static const char kHex[] = "0123456789abcdef";
    std::string key;
    for (unsigned char c : host + std::string(1, '\0') + user) {
        key += kHex[c >> 4];
        key += kHex[c & 15];
    }
    return key;
}

// A damaged or foreign file must not throw: every field is checked.
std::string Text(const json& entry, const char* name)
{
    auto it = entry.find(name);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool Matches(const json& entry, const std::string& key)
{
    return entry.is_object() && Text(entry, "account") == key;
}

int Write(const std::string& path, const json& all)
{
    // Tokens are printable ASCII (TokenEndpoint checks): dump cannot throw.
    return storage::WriteFileAtomically(path, all.dump(1) + "\n", 0600);
}

}  // namespace

std::optional<Tokens> TokenStore::Find(const std::string& host, const std::string& user)
{
    std::lock_guard lock(mutex_);
    const std::string key = KeyOf(host, user);
    for (const json& entry : Read(path_)) {
        if (!Matches(entry, key))
            continue;
        Tokens tokens;
        tokens.refreshToken = Text(entry, "refresh_token");
        tokens.accessToken = Text(entry, "access_token");
        auto at = entry.find("access_expires");
        int64_t expires = at != entry.end() && at->is_number_integer() ? at->get<int64_t>() : 0;
        tokens.expiresAt = system_clock::time_point(std::chrono::seconds(expires));
        return tokens;
    }
    return std::nullopt;
}

int TokenStore::Put(const std::string& host, const std::string& user, const Tokens& tokens)
{
    std::lock_guard lock(mutex_);
    const std::string key = KeyOf(host, user);
    json all = Read(path_);
    json kept = json::array();
    for (json& entry : all)
        if (!Matches(entry, key))
            kept.push_back(std::move(entry));
    kept.push_back(json{{"account", key},
                        {"refresh_token", tokens.refreshToken},
                        {"access_token", tokens.accessToken},
                        {"access_expires", std::chrono::duration_cast<std::chrono::seconds>(
                                               tokens.expiresAt.time_since_epoch()).count()}});
    return Write(path_, kept);
}

int TokenStore::Erase(const std::string& host, const std::string& user)
{
    std::lock_guard lock(mutex_);
    const std::string key = KeyOf(host, user);
    json all = Read(path_);
    json kept = json::array();
    for (json& entry : all)
        if (!Matches(entry, key))
            kept.push_back(std::move(entry));
    if (kept.size() == all.size())
        return 0;
    return Write(path_, kept);
}

}  // namespace mail::oauth
