#pragma once
// The desktop's keyring: the Secret Service (GNOME Keyring, KWallet's,
// KeePassXC's) on a session bus, through libsecret. Passwords and OAuth
// refresh tokens live there instead of in our files where one runs.
//
// Every call is bounded: a locked collection asks the Secret Service to
// unlock it, which prompts on the desktop, and a prompt that nobody answers
// within the bound ends the call as Locked. Nothing is ever logged of a
// secret. Any thread; one Keyring per thread at a time.

#include <mail/Secret.h>
#include <posix/Result.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mail {

enum class KeyringStatus {
    Ok,
    NotFound,   // no such item (or no collection to hold one)
    NoService,  // no session bus, or no Secret Service on it
    Locked,     // the item's collection stayed locked: the prompt was dismissed or not answered
    Failed,     // the Secret Service refused or failed otherwise
};

// What the keyring's items are for: the password items ("corvane", with
// user and server) that `secret-tool lookup service corvane user U server S`
// reads, and the OAuth refresh tokens (host, user, token endpoint, client).
enum class KeyringSchema { Password, OAuthRefreshToken };

using KeyringAttributes = std::vector<std::pair<std::string, std::string>>;

struct KeyringLookup {
    KeyringStatus status = KeyringStatus::NotFound;
    Secret secret;
    std::string detail;  // our words and the service's, never a secret
};

// How long a call may wait for the user to unlock a collection.
constexpr std::chrono::seconds kDefaultUnlockWait{120};

// The words for a status in a result line or the log.
const char* KeyringStatusText(KeyringStatus status);

// True when every text is UTF-8, as the Secret Service's attributes must be.
bool KeyringAttributesValid(const KeyringAttributes& attributes);

class Keyring {
public:
    // Connects to the Secret Service on this process's session bus; a
    // process without one ($DBUS_SESSION_BUS_ADDRESS unset) takes
    // `busAddress` (a client's, or empty) as its own from then on. Fails,
    // saying why in a few words, when there is no bus or no Secret Service
    // on it.
    static posix::Result<std::unique_ptr<Keyring>> Open(const std::string& busAddress,
                                                        std::chrono::milliseconds unlockWait);
    ~Keyring();
    Keyring(const Keyring&) = delete;
    Keyring& operator=(const Keyring&) = delete;

    [[nodiscard]] KeyringLookup Lookup(KeyringSchema schema, const KeyringAttributes& attributes);
    // Stores (replaces) the item in the default collection.
    [[nodiscard]] KeyringStatus Store(KeyringSchema schema, const KeyringAttributes& attributes,
                                      const std::string& label, const Secret& secret, std::string* detail);
    // Removes the items; Ok also when there were none.
    [[nodiscard]] KeyringStatus Clear(KeyringSchema schema, const KeyringAttributes& attributes,
                                      std::string* detail);

private:
    struct State;
    explicit Keyring(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace mail
