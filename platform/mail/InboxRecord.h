#pragma once
// The durable record of a mailbox's files in the platform inbox that no
// move has taken out yet: the daemon adds the names of a check's files
// before it places them, the move step of that mailbox's next successful
// check (the program's or mailcheck's) takes what is listed and rewrites
// the record with what stayed. So a daemon killed while it publishes, or a
// client that stopped listening before its move, strands nothing for good,
// and no check ever takes another mailbox's files.
//
// Below the platform root, in home/mail/record/ (the user's own, 0700), a
// mailbox <key> (hex, the daemon's own name for it) has
//   <key>        the names, one a line (appended; rewritten whole)
//   <key>.lock   flock: held while the record is read, appended or written
//   <key>.move   flock: held by the one mover of the mailbox
//   <key>.why    the last mover's words on what stayed and why
//   <key>.journal  the destination's note of a delivery in progress
// A name listed may lie in the inbox with a suffix "-N" (the daemon's way
// around a name taken by other bytes); such files are the mailbox's too.
//
// Any thread; every call blocks on the file system (a lock's wait included).

#include <posix/Result.h>
#include <posix/UniqueFd.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mail {

// The record is a few MB at most: 65 bytes a message not yet moved.
constexpr size_t kMaxRecordBytes = 64u << 20;

// Opens home/mail/record/ below `root` (made, 0700, when missing).
[[nodiscard]] posix::Result<posix::UniqueFd> OpenRecordDir(const std::string& root);

// A mailbox key as the daemon makes them: hex digits only, so that it is a
// safe leaf name.
[[nodiscard]] bool IsMailboxKey(std::string_view key);

// Takes the flock `<key><suffix>` (".lock" or ".move") of the record
// directory `dir`, waiting for it; released when the descriptor closes.
[[nodiscard]] posix::Result<posix::UniqueFd> LockRecord(int dir, const std::string& key, const char* suffix);

// Appends `names` to the record and makes that durable. Holds ".lock".
[[nodiscard]] posix::Result<> AddToRecord(int dir, const std::string& key,
                                          const std::vector<std::string>& names);
// The names listed (the caller holds ".lock"). A missing record is empty.
[[nodiscard]] posix::Result<std::set<std::string>> ReadRecord(int dir, const std::string& key);
// Replaces the record by `names` durably, or removes it when they are none
// (the caller holds ".lock").
[[nodiscard]] posix::Result<> WriteRecord(int dir, const std::string& key,
                                          const std::set<std::string>& names);

// The listed name a file of the inbox goes by: its name without a "-N"
// suffix.
std::string_view RecordedName(std::string_view inboxName);

}  // namespace mail
