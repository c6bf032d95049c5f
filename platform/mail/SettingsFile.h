#pragma once
// The grammar of the mail daemon's settings file (docs/mail-settings.md):
// sections in brackets, "key = value" lines in them, and comments from a
// '#' at the start of a line or after a blank. The daemon reads the file
// strictly through it (settings/DaemonSettings.h); the kit reads the few keys
// that applications need of it, leniently, since the daemon is the one that
// says what is wrong with the file.

#include <app/SupportDefs.h>
#include <mail/MailSettings.h>
#include <posix/Result.h>

#include <string>
#include <string_view>

namespace mail {

// Against a damaged or foreign file.
constexpr size_t kMaxSettingsLineBytes = 4096;
// Checks of different mailboxes that a daemon runs at once, unless the file
// says otherwise.
constexpr int kDefaultMaxChecks = 8;

// Why a settings file is refused.
struct SettingsError {
    int line = 0;       // 1-based line of the first error; 0: the file as a whole
    std::string error;  // our own words; holds no value from the file
};

// How one line of a settings file reads: its failure is our own words for
// what is wrong with the line, a static text that holds no value from the
// file.
using LineResult = posix::Result<void, const char*>;

// Receives the parts of a settings file in order. A call that fails ends
// the read with an error at that line.
class SettingsVisitor {
public:
    virtual ~SettingsVisitor() = default;
    // The text between the brackets of a section header, trimmed, and its
    // 1-based line.
    virtual LineResult Section(int line, std::string_view name) = 0;
    // A key and its value, trimmed, the comment taken off.
    virtual LineResult Key(std::string_view key, std::string_view value) = 0;
};

// Reads `text` line by line. A malformed section header, a key before the
// first section, a line without '=' or one over kMaxSettingsLineBytes is an
// error of its own.
posix::Result<void, SettingsError> ReadSettingsText(std::string_view text, SettingsVisitor& visitor);

// Reads mail_daemon.conf from the platform's settings directory (never
// through a link): an empty text for a missing file. The error says which
// file and why.
posix::Result<std::string, KitError> ReadDaemonSettingsFile();

// What applications and mailcheck need of the daemon's settings.
struct ClientSettings {
    bool autostart = true;              // [daemon] autostart
    int maxChecks = kDefaultMaxChecks;  // [daemon] max_checks
    std::string mailReader;             // [daemon] mail_reader; empty: xdg-open
};
// The defaults for what a missing, unreadable or damaged file does not say.
ClientSettings LoadClientSettings();

}  // namespace mail
