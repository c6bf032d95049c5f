#pragma once
// The UIDLs already delivered from one mailbox (server + user), for
// keep-on-server: such messages are not fetched again.
//
// One file per mailbox in the platform's uidl directory, named by the hex
// SHA-256 of server (host and port) and user; one line per message,
// replaced atomically:
//   <UIDL hex> <listed size or -> <first seen, Unix seconds> <bytes' SHA-256 hex, - or b>
// "-" for the hash: delivered before hashes were kept; "b": remembered by a
// baseline, never fetched here. Lines of older versions carry only the UIDL,
// or the UIDL and the size: they read as first seen at the load. A UIDL
// counts as known only together with its size, so a server that gives a
// new message the UIDL of a deleted one still has it fetched unless the two
// sizes match too.

#include "UidlTable.h"

#include <posix/Result.h>
#include <posix/UniqueFd.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace mail::daemon {

class UidlStore {
public:
    // Loads the mailbox's file from the directory `dirFd` (missing: empty).
    // Fails for a file that is unreadable, damaged or too large; the store
    // is then empty and Save() refuses, so the damaged file is not silently
    // forgotten. `now` is what an old line's first-seen time becomes.
    posix::Result<> Load(int dirFd, std::string_view server, std::string_view user,
                         std::time_t now = std::time(nullptr));

    bool Contains(std::string_view uidl, int64_t size) const;
    // Remembers a delivered message. A UIDL known already keeps its first
    // seen time; `firstSeen` is used for a new one.
    void Add(std::string_view uidl, int64_t size, const std::optional<ContentHash>& hash = std::nullopt,
             std::time_t firstSeen = std::time(nullptr));
    // Remembers a message as delivered without its bytes (a baseline).
    void AddBaseline(std::string_view uidl, int64_t size, std::time_t now = std::time(nullptr));
    // True when `uidl` was delivered (not just baselined) `days` days ago or
    // more; never for days == 0.
    bool Expired(std::string_view uidl, int days, std::time_t now = std::time(nullptr)) const;
    // The first-seen time of a delivered message with these bytes.
    std::optional<std::time_t> FindContent(const ContentHash& hash);
    // Remembers that the server still lists `uidl`; Prune() forgets the rest.
    void MarkSeen(std::string_view uidl);
    // MarkSeen() and Contains() in one look-up: a listed message.
    bool SeeListed(std::string_view uidl, int64_t size);
    // Drops UIDLs the server no longer lists; call only after a complete,
    // successful check whose listing had UIDLs.
    void Prune();
    // Writes the file atomically (0600) when anything changed since it was
    // read or written: a check with nothing new costs no write of a large
    // list. The error holds the errno value.
    posix::Result<> Save();

    size_t Size() const { return table_.Size(); }
    // Of the UIDLs read by Load(), how many the server listed since.
    size_t LoadedCount() const { return loadedCount_; }
    size_t LoadedSeen() const { return loadedSeen_; }

    // Bounds against a damaged file: a UIDL is at most pop3::kMaxUidlBytes.
    static constexpr size_t kMaxFileBytes = 64u << 20;
    static constexpr int64_t kUnknownSize = -1;

private:
    using Kind = UidlRecord::Kind;
    struct HashOf {
        size_t operator()(const ContentHash& h) const;
    };
    bool ParseLine(std::string_view line, std::time_t now, std::string* uidl);
    posix::Result<> ReadLines(int fd, std::time_t now);
    void MarkSeen(UidlRecord& record);
    // `uidl`'s record: the last one found or the one after it first, since
    // servers list in the order of arrival, which is the list's order too.
    size_t Locate(std::string_view uidl) const;

    posix::UniqueFd dir_;
    std::string name_;
    bool loaded_ = false;
    bool dirty_ = false;
    size_t loadedCount_ = 0;
    size_t loadedSeen_ = 0;
    size_t seenCount_ = 0;
    UidlTable table_;                        // in the list's order: the file's, then as added
    mutable size_t last_ = UidlTable::npos;  // the last record Locate() found
    // Built at the first FindContent(): a check with nothing new never pays for it.
    std::optional<std::unordered_map<ContentHash, std::time_t, HashOf>> contents_;
};

}  // namespace mail::daemon
