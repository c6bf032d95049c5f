#pragma once
// The UIDLs already delivered from one mailbox (server + user), for
// keep-on-server: such messages are not fetched again.
//
// One file per mailbox in the platform's uidl directory, named by the hex
// SHA-256 of server (host and port) and user; one line per message, its
// UIDL hex-encoded and its listed size ("<hex> <size>"; lines of older
// versions carry no size), replaced atomically. A UIDL counts as known only
// together with its size, so a server that gives a new message the UIDL of
// a deleted one still has it fetched unless the two sizes match too.

#include <posix/Result.h>
#include <posix/UniqueFd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace maild {

class UidlStore {
public:
    // Loads the mailbox's file from the directory `dirFd` (missing: empty).
    // Fails for a file that is unreadable, damaged or too large; the store
    // is then empty and Save() refuses, so the damaged file is not silently
    // forgotten.
    posix::Result<> Load(int dirFd, std::string_view server, std::string_view user);

    bool Contains(std::string_view uidl, int64_t size) const;
    void Add(std::string_view uidl, int64_t size);
    // Remembers that the server still lists `uidl`; Prune() forgets the rest.
    void MarkSeen(std::string_view uidl);
    // Drops UIDLs the server no longer lists; call only after a complete,
    // successful check.
    void Prune();
    // Writes the file atomically (0600). The error holds the errno value.
    posix::Result<> Save() const;

    size_t Size() const { return uidls_.size(); }

    // Bounds against a damaged file: RFC 1939 UIDLs hold at most 70 bytes.
    static constexpr size_t kMaxUidlBytes = 70;
    static constexpr size_t kMaxFileBytes = 64u << 20;
    static constexpr int64_t kUnknownSize = -1;

private:
    posix::UniqueFd dir_;
    std::string name_;
    bool loaded_ = false;
    std::unordered_map<std::string, int64_t> uidls_;  // UIDL -> listed size
    std::unordered_set<std::string> seen_;
};

// Lower-case hex of the SHA-256 of `parts` joined with NUL separators.
std::string HashHex(std::initializer_list<std::string_view> parts);

}  // namespace maild
