#include "UidlTable.h"

#include <algorithm>

namespace mail::daemon {

namespace {

constexpr size_t kMinSlots = 16;

size_t HashOf(std::string_view uidl)
{
    return std::hash<std::string_view>()(uidl);
}

}  // namespace

void UidlTable::Clear()
{
    records_.clear();
    keys_.clear();
    keyAt_.clear();
    keyLength_.clear();
    slots_.clear();
}

void UidlTable::Reserve(size_t n)
{
    records_.reserve(n);
    keyAt_.reserve(n);
    keyLength_.reserve(n);
    size_t capacity = kMinSlots;
    while (capacity < 2 * n)
        capacity *= 2;
    if (capacity > slots_.size())
        Rehash(capacity);
}

size_t UidlTable::Find(std::string_view uidl) const
{
    if (slots_.empty())
        return npos;
    const size_t mask = slots_.size() - 1;
    for (size_t i = HashOf(uidl) & mask; slots_[i] != 0; i = (i + 1) & mask)
        if (Uidl(slots_[i] - 1) == uidl)
            return slots_[i] - 1;
    return npos;
}

size_t UidlTable::Insert(std::string_view uidl, bool* added)
{
    *added = false;
    if (size_t found = Find(uidl); found != npos)
        return found;
    *added = true;
    if (2 * (records_.size() + 1) > slots_.size())
        Rehash(slots_.empty() ? kMinSlots : 2 * slots_.size());
    records_.emplace_back();
    keyAt_.push_back(static_cast<uint32_t>(keys_.size()));
    keyLength_.push_back(static_cast<uint8_t>(uidl.size()));
    keys_.append(uidl);
    Place(records_.size() - 1);
    return records_.size() - 1;
}

void UidlTable::Retain(const std::function<bool(const UidlRecord&)>& keep)
{
    std::string keys;
    size_t kept = 0;
    for (size_t i = 0; i < records_.size(); ++i) {
        if (!keep(records_[i]))
            continue;
        const std::string_view uidl = Uidl(i);
        records_[kept] = records_[i];
        keyAt_[kept] = static_cast<uint32_t>(keys.size());
        keyLength_[kept] = keyLength_[i];
        keys.append(uidl);
        ++kept;
    }
    records_.resize(kept);
    keyAt_.resize(kept);
    keyLength_.resize(kept);
    keys_ = std::move(keys);
    Rehash(slots_.size());
}

void UidlTable::Rehash(size_t capacity)
{
    slots_.assign(std::max(capacity, kMinSlots), 0);
    for (size_t i = 0; i < records_.size(); ++i)
        Place(i);
}

void UidlTable::Place(size_t index)
{
    const size_t mask = slots_.size() - 1;
    size_t i = HashOf(Uidl(index)) & mask;
    while (slots_[i] != 0)
        i = (i + 1) & mask;
    slots_[i] = static_cast<uint32_t>(index + 1);
}

}  // namespace mail::daemon
