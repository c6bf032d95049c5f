#pragma once
// The mail daemon's own settings file (format: docs/mail-settings.md) and the
// parsing of an account's host field into the POP3 client's server settings.

#include <mail/HostField.h>
#include <mail/settings/KeepSettings.h>
#include <mail/SettingsFile.h>
#include <mail/pop3/Fetch.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace mail::settings {

// A host's OAuth 2.0 client, as the settings file names it. Only the
// provider's public endpoints come built in; the client ID is the user's.
struct OAuthSettings {
    std::string provider;  // "google", "microsoft" or "custom"; empty: none
    std::string clientId;
    std::string clientSecret;           // optional; never logged
    std::string authorizationEndpoint;  // custom only, https
    std::string tokenEndpoint;          // custom only, https
    std::string deviceEndpoint;         // custom only, https; optional
    std::string scope;                  // custom: required; presets: replaces theirs
    std::string caFile;                 // extra trust anchor for the endpoints
};

// One [host] section; an unset key of a [host NAME:PORT] section comes from
// the [host NAME] section, if there is one (an empty OAuth text is unset).
struct HostSettings {
    std::optional<pop3::TlsMode> tls;  // unset: decided by the port
    std::optional<std::string> caFile;
    std::optional<std::string> pinSha256;  // lower-case hex
    std::optional<bool> allowPlaintextPassword;
    std::optional<pop3::AuthSettings> auth;
    // Run for the password of an account whose password is empty (mpop's
    // passwordeval): its words as argv, no shell (PasswordSource.h).
    std::optional<std::string> passwordCommand;
    OAuthSettings oauth;
    KeepSettings keep;  // over the daemon's (KeepSettings.h)
};

struct DaemonSettings {
    bool autostart = true;
    KeepSettings keep;  // the defaults of every host (KeepSettings.h)
    std::chrono::milliseconds timeout{30000};
    // RETRs in flight, and messages made durable together: each batch costs
    // a flush of each file and of the held directory, so batches are large.
    int window = 256;
    // Checks of different mailboxes that run at once; more wait their turn.
    int maxChecks = kDefaultMaxChecks;
    // After the listing a check may take one more timeout plus the bytes
    // received at this rate (and never more than the listed bytes at it): a
    // server that dribbles cannot hold it longer.
    int64_t minRateBytes = 1024;
    // A daemon started on demand ends after this long without clients; 0:
    // never.
    std::chrono::seconds idleExit{600};
    // How long a check waits for the user to finish an OAuth 2.0 sign-in
    // in the browser or on another device.
    std::chrono::seconds signInTimeout{300};
    // What mailcheck --notify's "Open" runs on a destination; empty: xdg-open.
    std::string mailReader;
    // Key: lower-case host name or address, and a port (0: any port). A
    // section for host and port wins over one for the host alone.
    std::map<std::pair<std::string, uint16_t>, HostSettings> hosts;
};

// Limits on the settings file against a damaged or foreign file.
constexpr int64_t kMaxTimeoutSeconds = 3600;
using pop3::kMaxWindow;
// Each running check holds a connection, a thread and a 256 KiB buffer.
constexpr int kMaxChecks = 64;
constexpr int64_t kMaxMinRateBytes = int64_t{1} << 30;
constexpr int64_t kMaxIdleExitSeconds = 7 * 24 * 3600;
// Below the kit's wait for a word from the daemon (30 minutes), so that a
// sign-in left open ends with its own result.
constexpr int64_t kMaxSignInTimeoutSeconds = 1200;

// Parses the text strictly: an unknown section or key, a repeated key, a
// malformed value or an over-long line is an error; so is a host whose
// `auth` needs a token without a provider and client ID (the error's line
// is then the host's section header), or oauth_ keys for a host that does
// not sign in with a token. A '#' at the start of a line, or after a blank,
// begins a comment.
posix::Result<void, SettingsError> ParseDaemonSettings(std::string_view text, DaemonSettings* settings);

// Loads the daemon settings file; a missing file gives the defaults.
posix::Result<void, SettingsError> LoadDaemonSettings(DaemonSettings* settings);

// The server settings for a host field: the port, the TLS mode and the way
// of signing in from the field and the host's section of the settings.
// Fails for a bad field.
[[nodiscard]] posix::Result<pop3::ServerSettings, HostFieldError>
MakeServerSettings(std::string_view hostField, const DaemonSettings& settings);
// The host settings that apply to a host field: its [host NAME] section with
// what [host NAME:PORT] sets on top. Fails for a bad field; a host without
// sections gets the defaults.
[[nodiscard]] posix::Result<HostSettings, HostFieldError>
EffectiveHostSettings(std::string_view hostField, const DaemonSettings& settings);

// What stays on the server for a host field (a bad field: the daemon's).
KeepRules KeepRulesFor(std::string_view hostField, const DaemonSettings& settings);

}  // namespace mail::settings
