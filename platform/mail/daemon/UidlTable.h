#pragma once
// The UIDL list's table in memory: one record per message in the list's
// order, the UIDLs end to end in one string, and an open-addressed index
// of 32-bit slots. About 80 bytes a message, where a node-based map takes
// twice that: a kept mailbox of 100000 messages is a check of a daemon that
// holds a few MiB more than the listing. One thread.

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mail::daemon {

// The SHA-256 of a message's bytes, as delivered.
using ContentHash = std::array<unsigned char, 32>;

struct UidlRecord {
    enum class Kind : unsigned char { Delivered, Hashed, Baseline };
    int64_t size = -1;  // as listed; -1: unknown (lists of old versions)
    int64_t firstSeen = 0;
    ContentHash hash{};  // Kind::Hashed only
    Kind kind = Kind::Delivered;
    bool seen = false;    // listed by the server in this check, or added
    bool loaded = false;  // read from the file
};

class UidlTable {
public:
    static constexpr size_t npos = static_cast<size_t>(-1);

    size_t Size() const { return records_.size(); }
    void Clear();
    // Room for `n` records without growing the index.
    void Reserve(size_t n);
    // The record's index, or npos.
    size_t Find(std::string_view uidl) const;
    // The index of `uidl`'s record, made (default) when missing; *added
    // says which.
    size_t Insert(std::string_view uidl, bool* added);
    UidlRecord& At(size_t i) { return records_[i]; }
    const UidlRecord& At(size_t i) const { return records_[i]; }
    std::string_view Uidl(size_t i) const { return std::string_view(keys_).substr(keyAt_[i], keyLength_[i]); }
    // Keeps, in order, the records for which `keep` is true.
    void Retain(const std::function<bool(const UidlRecord&)>& keep);

private:
    void Rehash(size_t capacity);
    void Place(size_t index);

    std::vector<UidlRecord> records_;
    std::string keys_;
    std::vector<uint32_t> keyAt_;
    std::vector<uint8_t> keyLength_;  // UIDLs hold at most 70 bytes
    std::vector<uint32_t> slots_;     // index + 1; 0: empty; a power of two, at most half full
};

}  // namespace mail::daemon
