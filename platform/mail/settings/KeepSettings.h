#pragma once
// What stays on the server: the keys of mail_daemon.conf that decide it, in
// [daemon] as the defaults and in a [host] section for one host (a key of
// [host NAME:PORT] over [host NAME] over [daemon]):
//   keep_on_server = yes|no     leave fetched messages there (UIDL list)
//   keep_days = N               kept messages go once first fetched N days
//                               ago (0: kept for good); alone it means keep
//   skip_larger_than = SIZE     larger messages are neither fetched nor
//                               deleted (0: none); SIZE as 10M, 512k, bytes
//   skip_duplicates = yes|no    kept mode: bytes delivered before from this
//                               mailbox are not delivered again (default yes)

#include <mail/SettingsFile.h>
#include <posix/Result.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mail::settings {

struct KeepSettings {
    std::optional<bool> keepOnServer;
    std::optional<int> keepDays;
    std::optional<int64_t> skipLargerThan;
    std::optional<bool> skipDuplicates;
};

// The rules a check follows, every key resolved.
struct KeepRules {
    bool keepOnServer = false;
    int keepDays = 0;
    int64_t skipLargerThan = 0;
    bool skipDuplicates = true;
};

// Ten years: beyond it a number of days is a typing error.
constexpr int kMaxKeepDays = 3650;
// The largest message a POP3 reply may carry here (kMaxMessageBytes).
constexpr int64_t kMaxSkipLargerThan = int64_t{1} << 40;

// Whether `key` is one of the keys above.
[[nodiscard]] bool IsKeepKey(std::string_view key);
// Applies one of the keys above; fails with why the value is bad (or, for
// any other key, that it is none of them).
[[nodiscard]] LineResult ApplyKeepKey(KeepSettings* keep, std::string_view key, std::string_view value);

// A flag of the settings file: yes, true or on; no, false or off. Any
// other value fails with `needs`, the key's words for what it takes.
[[nodiscard]] posix::Result<bool, const char*> ParseYesNo(std::string_view value, const char* needs);

// What `over` sets replaces the same key of `*base`.
void InheritKeep(const KeepSettings& over, KeepSettings* base);

// One key of a section: set in `over`, it replaces the inherited one.
template <typename T>
void InheritKey(const std::optional<T>& over, std::optional<T>* base)
{
    if (over)
        *base = over;
}

// The host's keys over the daemon's, over the built-in defaults. An unset
// keep_on_server follows keep_days > 0 of the same level.
KeepRules ResolveKeep(const KeepSettings& host, const KeepSettings& daemon);

// "10 MiB", "512 KiB" or "1000 bytes": how a size reads in a result.
std::string SizeText(int64_t bytes);

}  // namespace mail::settings
