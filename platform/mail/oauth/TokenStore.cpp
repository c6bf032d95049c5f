#include "TokenStore.h"

#include "SecretJson.h"

#include <mail/pop3/Base64.h>
#include <posix/AtomicFile.h>

#include <cerrno>
#include <mutex>
#include <string.h>

namespace mail::oauth {

namespace {

using std::chrono::system_clock;

// One file per root, and one root per daemon: one lock for the process.
std::mutex gFileLock;

// The entries of the file; none when there is none, or when what is there
// is not ours to keep (a link, not a plain file, too large) and is to be
// replaced. A file that could not be read (EMFILE, EIO, ...) is an error:
// rewriting it from nothing would lose the other hosts' tokens.
posix::Result<SecretJson> Read(int dir, const std::string& name)
{
    posix::Result<std::string> text = posix::ReadFileAt(dir, name, kMaxTokenFileBytes);
    if (!text) {
        const int code = text.Failure().code;
        if (code == ENOENT || code == ELOOP || code == EINVAL || code == EFBIG)
            return SecretJson::array();
        return posix::Error{code};
    }
    std::string& bytes = text.Value();
    SecretJson all = SecretJson::parse(bytes.begin(), bytes.end(), nullptr, false);
    ::explicit_bzero(bytes.data(), bytes.size());
    return all.is_array() ? all : SecretJson::array();
}

// Host and user are bytes as the account has them, not always UTF-8, which
// JSON strings must be: the key is their hex.
std::string KeyOf(const std::string& host, const std::string& user)
{
    return pop3::EncodeHex(host + std::string(1, '\0') + user);
}

bool Matches(const SecretJson& entry, const std::string& key)
{
    return entry.is_object() && TextField(entry, "account") == key;
}

WipedString Wiped(std::string_view text)
{
    return WipedString(text.data(), text.size());
}

posix::Result<> Write(int dir, const std::string& name, const SecretJson& all)
{
    // Tokens are printable ASCII (TokenEndpoint checks): dump cannot throw.
    WipedString text = all.dump(1);
    text += '\n';
    if (auto written = posix::WriteFileAt(dir, name, std::string_view(text.data(), text.size())); !written)
        return written.Failure().AsError();
    return {};
}

// Every entry but the one of `key`.
SecretJson Without(SecretJson all, const std::string& key)
{
    SecretJson kept = SecretJson::array();
    for (SecretJson& entry : all)
        if (!Matches(entry, key))
            kept.push_back(std::move(entry));
    return kept;
}

}  // namespace

std::string IssuerOf(const OAuthConfig& config)
{
    return pop3::EncodeHex(config.endpoints.token + std::string(1, '\0') + config.clientId);
}

std::optional<Tokens> TokenStore::Find(const std::string& host, const std::string& user)
{
    std::lock_guard lock(gFileLock);
    const std::string key = KeyOf(host, user);
    posix::Result<SecretJson> all = Read(dir_.Get(), name_);
    if (!all)
        return std::nullopt;
    for (const SecretJson& entry : all.Value()) {
        if (!Matches(entry, key))
            continue;
        Tokens tokens;
        tokens.refreshToken = SecretField(entry, "refresh_token");
        tokens.accessToken = SecretField(entry, "access_token");
        auto at = entry.find("access_expires");
        int64_t expires = at != entry.end() && at->is_number_integer() ? at->get<int64_t>() : 0;
        tokens.expiresAt = system_clock::time_point(std::chrono::seconds(expires));
        auto issued = entry.find("access_issued");
        if (issued != entry.end() && issued->is_number_integer())
            tokens.issuedAt = system_clock::time_point(std::chrono::seconds(issued->get<int64_t>()));
        tokens.issuer = TextField(entry, "issuer");
        return tokens;
    }
    return std::nullopt;
}

posix::Result<> TokenStore::Put(const std::string& host, const std::string& user, const Tokens& tokens)
{
    std::lock_guard lock(gFileLock);
    const std::string key = KeyOf(host, user);
    posix::Result<SecretJson> all = Read(dir_.Get(), name_);
    if (!all)
        return all.Failure();
    SecretJson kept = Without(all.TakeValue(), key);
    SecretJson entry = SecretJson::object();
    entry["account"] = Wiped(key);
    entry["refresh_token"] = Wiped(tokens.refreshToken.View());
    entry["access_token"] = Wiped(tokens.accessToken.View());
    entry["access_expires"] =
        std::chrono::duration_cast<std::chrono::seconds>(tokens.expiresAt.time_since_epoch()).count();
    entry["access_issued"] =
        std::chrono::duration_cast<std::chrono::seconds>(tokens.issuedAt.time_since_epoch()).count();
    entry["issuer"] = Wiped(tokens.issuer);
    kept.push_back(std::move(entry));
    return Write(dir_.Get(), name_, kept);
}

posix::Result<> TokenStore::Erase(const std::string& host, const std::string& user, const Secret& refused)
{
    std::lock_guard lock(gFileLock);
    const std::string key = KeyOf(host, user);
    SecretJson kept = SecretJson::array();
    bool erased = false;
    posix::Result<SecretJson> all = Read(dir_.Get(), name_);
    if (!all)
        return all.Failure();
    for (SecretJson& entry : all.Value()) {
        if (Matches(entry, key) && SecretField(entry, "refresh_token").View() == refused.View()) {
            erased = true;
            continue;
        }
        kept.push_back(std::move(entry));
    }
    if (!erased)
        return {};
    return Write(dir_.Get(), name_, kept);
}

}  // namespace mail::oauth
