/*
 * Stores each UIDL as a length byte plus its bytes, and gives the item one position that Add()
 * composes and Uidl() splits again.
 */
#include "Listing.h"

#include <algorithm>
#include <cstring>

namespace mail::pop3 {

std::string_view Listing::Uidl(size_t i) const
{
    const uint32_t at = Entry(i).uidlAt;
    if (at == kNoUidl)
        return {};
    // Position 1048581 is block 1, offset 5.
    const char* bytes = &uidls_[at / kUidlBlockBytes][at % kUidlBlockBytes];
    // Without the cast, a length above 127 could turn negative where char is signed.
    return std::string_view(bytes + 1, static_cast<unsigned char>(bytes[0]));
}

void Listing::Add(int32_t number, int64_t size, std::string_view uidl)
{
    // After EraseIf() the count may be back at a multiple of 4096 whose block still exists; that
    // block is reused.
    if (count_ % kItemsPerBlock == 0 && count_ / kItemsPerBlock == items_.size())
        items_.push_back(std::make_unique<Item[]>(kItemsPerBlock));
    uint32_t at = kNoUidl;
    if (!uidl.empty()) {
        // Cut to what one length byte can hold.
        const size_t length = std::min<size_t>(uidl.size(), UINT8_MAX);
        // A UIDL never spans two blocks.
        if (uidlUsed_ + 1 + length > kUidlBlockBytes) {
            uidls_.push_back(std::make_unique<char[]>(kUidlBlockBytes));
            uidlUsed_ = 0;
        }
        char* place = &uidls_.back()[uidlUsed_];
        place[0] = static_cast<char>(length);
        std::memcpy(place + 1, uidl.data(), length);
        at = static_cast<uint32_t>((uidls_.size() - 1) * kUidlBlockBytes + uidlUsed_);
        uidlUsed_ += 1 + length;
        uidlBytes_ += length;
    }
    Entry(count_) = Item{size, number, at};
    ++count_;
}

}  // namespace mail::pop3
