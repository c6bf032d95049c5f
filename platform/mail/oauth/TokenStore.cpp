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

Tokens TokensOf(const SecretJson& entry)
{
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

bool InKeyring(const SecretJson& entry)
{
    auto it = entry.find("refresh_in_keyring");
    return it != entry.end() && it->is_boolean() && it->get<bool>();
}

int HexDigit(char c)
{
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

std::string DecodeHex(const std::string& hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return {};
        bytes += static_cast<char>(hi * 16 + lo);
    }
    return bytes;
}

// The keyring item's attributes: host, user, and the issuer's token
// endpoint and client ID as the settings name them.
KeyringAttributes AttributesOf(const std::string& host, const std::string& user, const std::string& issuer)
{
    const std::string plain = DecodeHex(issuer);
    const size_t nul = plain.find('\0');
    return {{"host", host},
            {"user", user},
            {"token_endpoint", plain.substr(0, nul)},
            {"client_id", nul == std::string::npos ? std::string() : plain.substr(nul + 1)}};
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

void TokenStore::Note(const std::string& what) const
{
    if (note_)
        note_(what);
}

// The refresh token of an entry, from the keyring where it went.
Secret TokenStore::RefreshOf(const std::string& host, const std::string& user, const SecretJson& entry)
{
    if (!InKeyring(entry))
        return SecretField(entry, "refresh_token");
    if (keyring_ == nullptr)
        return {};
    KeyringLookup found = keyring_->Lookup(KeyringSchema::OAuthRefreshToken,
                                           AttributesOf(host, user, TextField(entry, "issuer")));
    return found.status == KeyringStatus::Ok ? std::move(found.secret) : Secret();
}

// Stores the refresh token in the keyring and takes it out of `entry`;
// false (the entry as it was) when the keyring did not take it.
bool TokenStore::ToKeyring(const std::string& host, const std::string& user, const Tokens& tokens,
                           SecretJson* entry)
{
    const KeyringAttributes attributes = AttributesOf(host, user, tokens.issuer);
    std::string detail;
    const KeyringStatus stored =
        KeyringAttributesValid(attributes)
            ? keyring_->Store(KeyringSchema::OAuthRefreshToken, attributes,
                              "Corvane: OAuth refresh token of " + user + " at " + host, tokens.refreshToken,
                              &detail)
            : KeyringStatus::Failed;
    if (stored != KeyringStatus::Ok) {
        Note("the refresh token stays in the file: " + std::string(KeyringStatusText(stored)) +
             (detail.empty() ? "" : " (" + detail + ")"));
        return false;
    }
    (*entry)["refresh_token"] = Wiped("");
    (*entry)["refresh_in_keyring"] = true;
    return true;
}

std::string IssuerOf(const OAuthConfig& config)
{
    return pop3::EncodeHex(config.endpoints.token + std::string(1, '\0') + config.clientId);
}

std::optional<Tokens> TokenStore::Find(const std::string& host, const std::string& user,
                                       KeyringStatus* keyring)
{
    std::lock_guard lock(gFileLock);
    if (keyring != nullptr)
        *keyring = KeyringStatus::Ok;
    const std::string key = KeyOf(host, user);
    posix::Result<SecretJson> all = Read(dir_.Get(), name_);
    if (!all)
        return std::nullopt;
    for (SecretJson& entry : all.Value()) {
        if (!Matches(entry, key))
            continue;
        Tokens tokens = TokensOf(entry);
        if (InKeyring(entry)) {
            KeyringLookup found = keyring_ != nullptr
                                      ? keyring_->Lookup(KeyringSchema::OAuthRefreshToken,
                                                         AttributesOf(host, user, tokens.issuer))
                                      : KeyringLookup{KeyringStatus::NoService, {}, {}};
            if (found.status == KeyringStatus::Ok) {
                tokens.refreshToken = std::move(found.secret);
            } else if (found.status != KeyringStatus::NotFound) {
                // Not gone, only out of reach: no new sign-in for that.
                if (keyring != nullptr)
                    *keyring = found.status;
                Note("the refresh token is in the keyring: " + std::string(KeyringStatusText(found.status)) +
                     (found.detail.empty() ? "" : " (" + found.detail + ")"));
                return std::nullopt;
            }
        } else if (keyring_ != nullptr && !tokens.refreshToken.Empty() && !tokens.issuer.empty()) {
            // Once: from the file into the keyring.
            if (ToKeyring(host, user, tokens, &entry))
                (void)Write(dir_.Get(), name_,
                            all.Value());  // the keyring has it; the file keeps it on failure
        }
        return tokens;
    }
    return std::nullopt;
}

posix::Result<> TokenStore::Put(const std::string& host, const std::string& user, const Tokens& tokens)
{
    std::lock_guard lock(gFileLock);
    const std::string key = KeyOf(host, user);
    SecretJson kept = Without(TRY(Read(dir_.Get(), name_)), key);
    SecretJson entry = SecretJson::object();
    entry["account"] = Wiped(key);
    entry["refresh_token"] = Wiped(tokens.refreshToken.View());
    if (keyring_ != nullptr && !tokens.refreshToken.Empty() && !tokens.issuer.empty())
        (void)ToKeyring(host, user, tokens, &entry);  // else it stays in the file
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
    SecretJson all = TRY(Read(dir_.Get(), name_));
    for (SecretJson& entry : all) {
        if (Matches(entry, key) && RefreshOf(host, user, entry).View() == refused.View()) {
            if (InKeyring(entry) && keyring_ != nullptr) {
                std::string detail;
                (void)keyring_->Clear(KeyringSchema::OAuthRefreshToken,
                                      AttributesOf(host, user, TextField(entry, "issuer")), &detail);
            }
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
