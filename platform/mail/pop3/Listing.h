#pragma once
// The server's listing of a session (UIDL and LIST), held compactly: a
// server may list a million messages, and each costs 16 bytes plus its
// UIDL and one more, in blocks that never move (no moment at which a
// growing array and its copy are both held). Not thread-safe.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mail::pop3 {

// RFC 1939: a unique-id is 1 to 70 characters from 0x21 to 0x7E.
constexpr size_t kMaxUidlBytes = 70;

struct MessageInfo {
    int32_t number = 0;
    int64_t size = 0;  // as LISTed: the server's count, a hint; sizes add up within int64
    std::string uidl;  // empty when the server has no UIDL
};

class Listing {
public:
    size_t Size() const { return count_; }
    bool Empty() const { return count_ == 0; }
    int32_t Number(size_t i) const { return Entry(i).number; }
    int64_t Bytes(size_t i) const { return Entry(i).size; }
    std::string_view Uidl(size_t i) const;
    // The bytes of every UIDL added, their length bytes not counted.
    size_t UidlBytes() const { return uidlBytes_; }
    MessageInfo At(size_t i) const { return MessageInfo{Number(i), Bytes(i), std::string(Uidl(i))}; }

    // Appends a message; `uidl` is at most 255 bytes (RFC 1939: 70).
    void Add(int32_t number, int64_t size, std::string_view uidl);
    void SetBytes(size_t i, int64_t size) { Entry(i).size = size; }
    void ClearUidl(size_t i) { Entry(i).uidlAt = kNoUidl; }
    // Drops the messages for which `drop(i)` is true, keeping the order.
    template <typename Drop>
    void EraseIf(Drop drop)
    {
        size_t kept = 0;
        for (size_t i = 0; i < count_; ++i)
            if (!drop(i))
                Entry(kept++) = Entry(i);
        count_ = kept;
    }

private:
    struct Item {
        int64_t size;
        int32_t number;
        uint32_t uidlAt;  // where its length byte and bytes are, over all UIDL blocks
    };
    static constexpr uint32_t kNoUidl = UINT32_MAX;
    // Items and UIDL bytes live in blocks of these sizes.
    static constexpr size_t kItemsPerBlock = 4096;
    static constexpr size_t kUidlBlockBytes = 1 << 20;

    Item& Entry(size_t i) { return items_[i / kItemsPerBlock][i % kItemsPerBlock]; }
    const Item& Entry(size_t i) const { return items_[i / kItemsPerBlock][i % kItemsPerBlock]; }

    std::vector<std::unique_ptr<Item[]>> items_;
    std::vector<std::unique_ptr<char[]>> uidls_;
    size_t count_ = 0;
    size_t uidlBytes_ = 0;
    size_t uidlUsed_ = kUidlBlockBytes;  // in the last UIDL block
};

}  // namespace mail::pop3
