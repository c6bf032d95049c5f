#pragma once
// The sessions of one check, and the words its result gets for what stayed
// on the server.
//
// A server may list at most a fixed number of messages per session (Gmail:
// about 250, the next ones only once those were fetched). A session whose
// listing was long and all new is therefore followed by another within the
// same check, until a listing brings nothing new or the bound is reached;
// the messages of every session count together.

#include <mail/settings/KeepSettings.h>
#include <mail/pop3/Fetch.h>

#include <functional>
#include <string>

namespace mail::daemon {

// A listing shorter than this, or with a known message in it, was not cut
// short by the server: one session is the whole check.
constexpr int32_t kMinCappedListing = 100;
// 40 sessions of Gmail's 250 are 10000 messages; the rest comes with the
// next check, so a server that lists without end cannot hold one forever.
constexpr int kMaxListingRounds = 40;
// Below this many remembered UIDLs a renumbering is not told from a
// mailbox that simply changed.
constexpr size_t kMinRenumbered = 4;

struct CheckTotals {
    int rounds = 0;
    int fruitful = 0;      // sessions whose listing brought something new
    bool bounded = false;  // stopped at kMaxListingRounds
    // A later session's failure; the earlier sessions' mail stands.
    mail::pop3::FetchResult cutShort;
    bool cut = false;
};

// One session with these options.
using SessionFn = std::function<mail::pop3::FetchResult(const mail::pop3::FetchOptions&)>;

// Runs sessions as above; the result is the first session's failure, else
// the last session's result with `delivered`, `listedNew` and `expired`
// summed. Only a session that ended well is followed by another.
[[nodiscard]] mail::pop3::FetchResult
FetchRounds(const SessionFn& session, const mail::pop3::FetchOptions& options, CheckTotals* totals);

// Most remembered UIDLs gone while the server lists about as many messages.
bool LooksRenumbered(size_t remembered, size_t rememberedListed, int32_t listedWithUidl);

// What the result and the log say beside the count.
struct NoteFacts {
    const mail::pop3::FetchResult* result = nullptr;
    const CheckTotals* totals = nullptr;
    mail::settings::KeepRules rules;
    int32_t duplicates = 0;
    int32_t baselined = 0;  // a baseline: messages remembered
    bool baseline = false;
    bool renumbered = false;
    size_t rememberedGone = 0;  // renumbered: UIDLs no longer listed
};
// "2 left on the server (larger than 10 MiB); 3 deleted on the server
// after 14 days" and so on; empty when there is nothing to say.
std::string KeepNote(const NoteFacts& facts);

}  // namespace mail::daemon
