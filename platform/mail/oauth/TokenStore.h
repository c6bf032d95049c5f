#pragma once
// The OAuth tokens of each host and user, kept in one file of the platform
// root's settings directory (JSON, mode 0600, replaced atomically, never
// read or written through a link). The refresh token is what lets later
// checks sign in silently; the access token is kept with its end so that a
// check within its life needs no request at all. Each entry also keeps
// when its access token was issued and who issued the tokens.
//
// Where the desktop's keyring runs (UseKeyring), the refresh token goes
// there, keyed by host, user, token endpoint and client ID, and the file
// keeps the rest; a refresh token found in the file is moved there once.
// Without a keyring, or when it refuses, the file (mode 0600) keeps it as
// before. An entry whose refresh token is in a keyring that cannot be
// reached or unlocked now is not found, and Find says why: that is no
// reason for a new sign-in.
//
// Thread-safe: every call reads, changes and rewrites the file under one
// lock that all stores of the process share, so checks of different
// mailboxes may each have their own store of the same file.

#include "SecretJson.h"
#include "TokenEndpoint.h"

#include <mail/Keyring.h>

#include <posix/Result.h>
#include <posix/UniqueFd.h>

#include <functional>
#include <optional>
#include <string>

namespace mail::oauth {

// Who issues a client's tokens: its token endpoint and client ID, as one
// printable text (hex, since the settings' bytes need not be UTF-8).
std::string IssuerOf(const OAuthConfig& config);

// The file's name in the settings directory.
constexpr const char* kTokenFile = "oauth_tokens";
// A store holds a few hosts' tokens; a larger file is foreign or damaged.
constexpr size_t kMaxTokenFileBytes = 1 << 20;

class TokenStore {
public:
    // `dir`: the settings directory, opened as the user's own (OpenSettingsDir).
    explicit TokenStore(posix::UniqueFd dir, std::string name = kTokenFile)
        : dir_(std::move(dir)), name_(std::move(name))
    {
    }

    // Hands refresh tokens to `keyring` from now on (it outlives the
    // store); what happens with the keyring is told to `note`, never a token.
    void UseKeyring(Keyring* keyring, std::function<void(const std::string&)> note)
    {
        keyring_ = keyring;
        note_ = std::move(note);
    }

    // The tokens of host and user; nothing when there are none, or when the
    // file cannot be read (a damaged file is treated as empty, so that a new
    // sign-in replaces it), or when their refresh token is in a keyring that
    // cannot be had now: *keyring then says why (else Ok).
    std::optional<Tokens> Find(const std::string& host, const std::string& user,
                               KeyringStatus* keyring = nullptr);
    // Stores (replaces) them. The error holds the errno value.
    posix::Result<> Put(const std::string& host, const std::string& user, const Tokens& tokens);
    // Forgets them while their refresh token is still `refused`: a newer
    // one that another check has stored since stays. The error holds the
    // errno value.
    posix::Result<> Erase(const std::string& host, const std::string& user, const Secret& refused);

private:
    void Note(const std::string& what) const;
    Secret RefreshOf(const std::string& host, const std::string& user, const SecretJson& entry);
    bool ToKeyring(const std::string& host, const std::string& user, const Tokens& tokens, SecretJson* entry);

    posix::UniqueFd dir_;
    std::string name_;
    Keyring* keyring_ = nullptr;
    std::function<void(const std::string&)> note_;
};

}  // namespace mail::oauth
