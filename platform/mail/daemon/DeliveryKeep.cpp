// The delivery's side of keep-on-server: what the UIDL list says of a listed
// message, duplicates by content, and the list kept up with durable batches.
#include "Delivery.h"

namespace mail::daemon {

posix::Result<> Delivery::StoreReady()
{
    if (!loading_.valid())
        return {};
    return loading_.get();
}

bool Delivery::NeedsUidls()
{
    return uidls_ != nullptr && (!StoreReady() || uidls_->Size() > 0);
}

bool Delivery::Known(std::string_view uidl, int64_t size)
{
    if (uidls_ == nullptr)
        return false;
    if (!StoreReady())
        return true;  // nothing is fetched without the list
    std::lock_guard guard(uidlLock_);
    if (policy_.baseline) {
        uidls_->AddBaseline(uidl, size, policy_.now);
        ++baselined_;
        return true;
    }
    return uidls_->SeeListed(uidl, size);
}

bool Delivery::Expired(std::string_view uidl)
{
    if (uidls_ == nullptr || policy_.baseline || policy_.keepDays <= 0 || !StoreReady())
        return false;
    std::lock_guard guard(uidlLock_);
    return uidls_->Expired(uidl, policy_.keepDays, policy_.now);
}

bool Delivery::IsDuplicate(Pending* message)
{
    message->firstSeen = policy_.now;
    if (uidls_ == nullptr || !message->hash)
        return false;
    const std::string key(reinterpret_cast<const char*>(message->hash->data()), message->hash->size());
    if (!policy_.skipDuplicates)
        return false;
    if (!checkContents_.insert(key).second) {
        message->duplicate = true;  // the same bytes twice in one listing (a label, a copy)
    } else {
        std::lock_guard guard(uidlLock_);
        // The copy delivered before keeps its age: keep_days counts from it.
        if (std::optional<std::time_t> first = uidls_->FindContent(*message->hash)) {
            message->duplicate = true;
            message->firstSeen = *first;
        }
    }
    duplicates_ += message->duplicate ? 1 : 0;
    return message->duplicate;
}

// Its file keeps the name made of the UIDL; only the list forgets it.
void Delivery::NotListed()
{
    if (!pending_.empty())
        pending_.back().uidl.clear();
}

posix::Result<> Delivery::Remember(const std::vector<Pending>& files)
{
    if (uidls_ == nullptr)
        return {};
    std::lock_guard guard(uidlLock_);
    for (const Pending& p : files)
        if (!p.uidl.empty())
            uidls_->Add(p.uidl, p.size, p.hash, p.firstSeen);
    if (posix::Result<> saved = uidls_->Save(); !saved)
        return Fail(saved.Failure().code);
    return {};
}

}  // namespace mail::daemon
