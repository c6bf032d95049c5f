#include "CheckRounds.h"

namespace mail::daemon {

namespace {

// The listing looked cut short by the server: long, and every message new.
bool MayHaveMore(const mail::pop3::FetchResult& round)
{
    return round.status == mail::pop3::FetchStatus::Ok && round.listed >= kMinCappedListing &&
           round.listedNew == round.listed && round.delivered > 0;
}

void Append(std::string* note, const std::string& part)
{
    if (part.empty())
        return;
    if (!note->empty())
        *note += "; ";
    *note += part;
}

}  // namespace

mail::pop3::FetchResult FetchRounds(const SessionFn& session, const mail::pop3::FetchOptions& options,
                                    CheckTotals* totals)
{
    mail::pop3::FetchResult sum;
    for (totals->rounds = 0; totals->rounds < kMaxListingRounds;) {
        mail::pop3::FetchResult round = session(options);
        ++totals->rounds;
        totals->fruitful += round.status == mail::pop3::FetchStatus::Ok && round.listedNew > 0 ? 1 : 0;
        const bool more = !options.listOnly && MayHaveMore(round);
        if (totals->rounds == 1) {
            sum = std::move(round);
        } else if (round.status != mail::pop3::FetchStatus::Ok) {
            sum.delivered += round.delivered;
            totals->cutShort = std::move(round);
            totals->cut = true;
            return sum;
        } else {
            round.delivered += sum.delivered;
            round.listedNew += sum.listedNew;
            round.expired += sum.expired;
            round.skipped.insert(round.skipped.begin(), sum.skipped.begin(), sum.skipped.end());
            sum = std::move(round);
        }
        if (!more)
            return sum;
    }
    totals->bounded = true;
    return sum;
}

bool LooksRenumbered(size_t remembered, size_t rememberedListed, int32_t listedWithUidl)
{
    return remembered >= kMinRenumbered && rememberedListed * 2 < remembered &&
           static_cast<size_t>(listedWithUidl) * 4 >= remembered * 3;
}

std::string KeepNote(const NoteFacts& f)
{
    const mail::pop3::FetchResult& r = *f.result;
    std::string note;
    if (f.baseline)
        Append(&note, std::to_string(f.baselined) + " on the server remembered as fetched, none downloaded");
    if (r.noUidls)
        Append(&note, "the server gave no UIDLs this time: nothing fetched, nothing forgotten");
    if (f.renumbered)
        Append(&note, "the server renumbered its messages (" + std::to_string(f.rememberedGone) +
                          " remembered UIDLs are gone)");
    if (f.duplicates > 0)
        Append(&note, std::to_string(f.duplicates) + " already delivered (same bytes), not again");
    if (r.tooLarge > 0)
        Append(&note, std::to_string(r.tooLarge) + " left on the server (larger than " +
                          mail::settings::SizeText(f.rules.skipLargerThan) + ")");
    if (r.expired > 0)
        Append(&note, std::to_string(r.expired) + " deleted on the server after " +
                          std::to_string(f.rules.keepDays) + " days");
    if (f.totals != nullptr && f.totals->fruitful > 1)
        Append(&note, "listed in " + std::to_string(f.totals->fruitful) + " sessions");
    if (f.totals != nullptr && (f.totals->bounded || f.totals->cut))
        Append(&note, "the server has more: they come with the next check");
    return note;
}

}  // namespace mail::daemon
