#pragma once
// The mail daemon's own settings file (format: docs/mail-settings.md) and the
// parsing of an account's host field into the POP3 client's server settings.

#include <mail/pop3/Fetch.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace mail {

struct HostSettings {
    std::optional<TlsMode> tls;  // unset: decided by the port
    std::string caFile;
    std::string pinSha256;  // lower-case hex
    bool allowPlaintextPassword = false;
};

struct DaemonSettings {
    bool autostart = true;
    bool keepOnServer = false;
    std::chrono::milliseconds timeout{30000};
    // RETRs in flight, and messages made durable together: each batch costs
    // two flushes of the file system, so batches are large.
    int window = 256;
    // Key: lower-case host name or address, and a port (0: any port). A
    // section for host and port wins over one for the host alone.
    std::map<std::pair<std::string, uint16_t>, HostSettings> hosts;
};

// Limits on the settings file against a damaged or foreign file.
constexpr size_t kMaxSettingsLineBytes = 4096;
constexpr int64_t kMaxTimeoutSeconds = 3600;
constexpr int kMaxWindow = 1024;

struct SettingsParse {
    bool ok = false;
    int line = 0;       // 1-based line of the first error
    std::string error;  // our own words; holds no value from the file
};

// Parses the text strictly: an unknown section or key, a repeated key, a
// malformed value or an over-long line is an error.
[[nodiscard]] SettingsParse ParseDaemonSettings(std::string_view text, DaemonSettings* settings);

// Loads the daemon settings file; a missing file gives the defaults.
[[nodiscard]] SettingsParse LoadDaemonSettings(DaemonSettings* settings);

// Splits "host", "host:port" or "[v6]:port" ("[v6]" and a bare v6 address
// without a port are accepted too). Port 0 means none was given. False for
// an empty host, a bad port, or stray brackets.
[[nodiscard]] bool ParseHostField(std::string_view field, std::string* host, uint16_t* port);

// The server settings for a host field: the port and the TLS mode from the
// field and the host's section of the settings. False for a bad field.
[[nodiscard]] bool MakeServerSettings(std::string_view hostField, const DaemonSettings& settings,
                                      ServerSettings* server);

}  // namespace mail
