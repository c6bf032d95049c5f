#include "Move.h"

#include <mail/InboxRecord.h>
#include <mail/MailKit.h>
#include <posix/DirectoryEntries.h>
#include <posix/AtomicFile.h>
#include <posix/Files.h>
#include <posix/OwnDirectory.h>
#include <storage/PlatformPath.h>

#include <cerrno>
#include <map>
#include <set>

namespace mail::deliver {

namespace {

constexpr size_t kMaxWhyBytes = 4096;
constexpr char kNeverMoved[] =
    "not moved yet: no move of this account ran since its check (mailcheck USER HOST leaves them, or "
    "the check's client ended first); the account's next check moves them";

// The files of the inbox that `listed` names.
std::vector<std::string> Listed(int inbox, const std::set<std::string>& listed)
{
    std::vector<std::string> files;
    for (std::string& name : posix::RegularFilesIn(inbox))
        if (listed.count(std::string(RecordedName(name))) != 0)
            files.push_back(std::move(name));
    return files;
}

struct Places {
    posix::UniqueFd record;
    posix::UniqueFd inbox;
};

posix::Result<Places> OpenPlaces()
{
    const std::string root = storage::PlatformRoot();
    if (root.empty())
        return posix::Error(ENOENT, "no platform root");
    Places places;
    auto record = OpenRecordDir(root);
    if (!record)
        return record.TakeFailure();
    auto inbox = posix::OpenOwnDirectory(root, "home/mail/in", 0700);
    if (!inbox)
        return inbox.TakeFailure();
    places.record = record.TakeValue();
    places.inbox = inbox.TakeValue();
    return places;
}

// Keeps in the record what is listed and still lies in the inbox (the
// daemon may have added names meanwhile), and notes why files stayed.
void Rewrite(const Places& places, const MoveRequest& request, const MoveResult& result)
{
    auto locked = LockRecord(places.record.Get(), request.mailbox, ".lock");
    if (!locked)
        return;  // the record stays as it was: at worst a name too many
    auto listed = ReadRecord(places.record.Get(), request.mailbox);
    if (!listed)
        return;
    std::set<std::string> left;
    for (const std::string& name : Listed(places.inbox.Get(), listed.Value()))
        left.emplace(RecordedName(name));
    // Nothing left: the record goes, unflushed (should a crash bring it
    // back, it names files that are gone, which no move minds). Else the
    // shorter list replaces it durably; on failure the old one, a
    // superset, stands.
    if (left.empty())
        (void)posix::UnlinkAt(places.record.Get(), request.mailbox);
    else
        (void)WriteRecord(places.record.Get(), request.mailbox, left);
    const std::string why = request.mailbox + ".why";
    if (result.stayed == 0) {
        (void)posix::UnlinkAt(places.record.Get(), why);
        return;
    }
    (void)posix::WriteFileAt(places.record.Get(), why,
                             request.account + "\n" + request.destDir + "\n" + result.reason + "\n");
    // Only --pending reads it.
}

// Removes a delivered file from the inbox: true once it is gone (someone
// else may have removed it first).
bool Removed(int inbox, const std::string& name)
{
    posix::Result<> removed = posix::UnlinkAt(inbox, name);
    return removed || removed.Failure().code == ENOENT;
}

// Hands `files` to the destination in batches; lists each as it settles.
void Deliver(Destination& destination, int inbox, const std::vector<std::string>& files,
             const MovedFn& listed, MoveResult* result)
{
    auto stay = [&](const std::string& name, const std::string& why) {
        if (result->stayed++ == 0)
            result->reason = why;
        listed(name, why.c_str());
    };
    // A destination that renames the files in keeps no journal: one
    // Commit() for all.
    const size_t batch = destination.TakesFile() ? files.size() : kCommitBatch;
    for (size_t at = 0; at < files.size();) {
        std::vector<std::string> taken;
        for (size_t end = std::min(files.size(), at + batch); at < end; ++at) {
            Result<> delivered = destination.Deliver(Message{inbox, files[at]});
            if (delivered)
                taken.push_back(files[at]);
            else
                stay(files[at], delivered.Failure().reason);
        }
        Result<> committed = destination.Commit();
        for (const std::string& name : taken) {
            if (!committed) {
                stay(name, committed.Failure().reason);
                continue;
            }
            if (!destination.TakesFile() && !Removed(inbox, name)) {
                stay(name, "delivered, but cannot be removed from the inbox");
                continue;
            }
            ++result->moved;
            listed(name, nullptr);
        }
        // Before the next batch's journal replaces this one's, the removals
        // must be durable: one lost to a crash is then recognised and
        // redone, never delivered twice. A rename out of the inbox is made
        // durable by the destination's own flush.
        if (committed && !taken.empty() && !destination.TakesFile())
            (void)posix::Sync(inbox);
    }
}

// The mailbox's files in the inbox, as its record lists them now; else why
// not.
std::string ListedFiles(const Places& places, const std::string& mailbox, std::vector<std::string>* files)
{
    auto locked = LockRecord(places.record.Get(), mailbox, ".lock");
    auto names = locked ? ReadRecord(places.record.Get(), mailbox)
                        : posix::Result<std::set<std::string>>(locked.TakeFailure());
    if (!names)
        return "the mailbox record: " + names.Failure().Message();
    *files = Listed(places.inbox.Get(), names.Value());
    return {};
}

// Opens the destination and hands it `files`; when it cannot be opened,
// every one stays with that reason.
void MoveFiles(const Places& places, const MoveRequest& request, const std::vector<std::string>& files,
               const MovedFn& listed, MoveResult* result)
{
    Options options = request.options;
    options.journalDir = places.record.Get();
    options.journalName = request.mailbox + ".journal";
    Result<Target> target = ParseTarget(request.destDir.c_str(), request.base);
    Result<std::unique_ptr<Destination>> destination =
        target ? Open(target.Value(), options) : Result<std::unique_ptr<Destination>>(target.TakeFailure());
    if (destination) {
        Deliver(*destination.Value(), places.inbox.Get(), files, listed, result);
        return;
    }
    for (const std::string& name : files)
        listed(name, destination.Failure().reason.c_str());
    result->stayed = static_cast<int32>(files.size());
    result->reason = destination.Failure().reason;
}

// The last mover's note (account, destination, reason), into `item`.
void ReadWhy(int recordDir, PendingMailbox* item)
{
    auto why = posix::ReadFileAt(recordDir, item->mailbox + ".why", kMaxWhyBytes);
    if (!why)
        return;
    std::string_view text = why.Value();
    std::string* parts[3] = {&item->account, &item->destination, &item->why};
    for (std::string* part : parts) {
        const size_t end = text.find('\n');
        *part = std::string(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
}

}  // namespace

MoveResult MoveMailbox(const MoveRequest& request, const MovedFn& given)
{
    const MovedFn listed = given ? given : [](const std::string&, const char*) {};
    MoveResult result;
    if (!IsMailboxKey(request.mailbox)) {
        result.reason = "the mail daemon did not name the mailbox (an older daemon: stop it)";
        return result;
    }
    auto places = OpenPlaces();
    if (!places) {
        result.reason = places.Failure().Message();
        return result;
    }
    const int recordDir = places.Value().record.Get();
    auto mover = LockRecord(recordDir, request.mailbox, ".move");
    if (!mover) {
        result.reason = mover.Failure().Message();
        return result;
    }
    std::vector<std::string> files;
    if (const std::string refused = ListedFiles(places.Value(), request.mailbox, &files); !refused.empty()) {
        result.reason = refused;
        return result;
    }
    if (!files.empty())
        MoveFiles(places.Value(), request, files, listed, &result);
    Rewrite(places.Value(), request, result);
    return result;
}

bool HasPending(const std::string& mailbox)
{
    if (!IsMailboxKey(mailbox))
        return false;
    auto places = OpenPlaces();
    if (!places)
        return false;
    auto locked = LockRecord(places.Value().record.Get(), mailbox, ".lock");
    auto names = locked ? ReadRecord(places.Value().record.Get(), mailbox)
                        : posix::Result<std::set<std::string>>(std::set<std::string>());
    return names && !Listed(places.Value().inbox.Get(), names.Value()).empty();
}

std::vector<PendingMailbox> PendingMail(int32* unclaimed)
{
    *unclaimed = 0;
    std::vector<PendingMailbox> pending;
    auto places = OpenPlaces();
    if (!places)
        return pending;
    const int recordDir = places.Value().record.Get();
    std::map<std::string, int32> counts;       // mailbox -> files
    std::map<std::string, std::string> owner;  // recorded name -> mailbox
    for (const std::string& key : posix::RegularFilesIn(recordDir)) {
        if (!IsMailboxKey(key))
            continue;
        auto locked = LockRecord(recordDir, key, ".lock");
        auto names = locked ? ReadRecord(recordDir, key)
                            : posix::Result<std::set<std::string>>(std::set<std::string>());
        if (names)
            for (const std::string& name : names.Value())
                owner.emplace(name, key);
    }
    for (const std::string& file : posix::RegularFilesIn(places.Value().inbox.Get())) {
        auto found = owner.find(std::string(RecordedName(file)));
        if (found == owner.end())
            ++*unclaimed;
        else
            ++counts[found->second];
    }
    for (const auto& [key, files] : counts) {
        PendingMailbox item{key, files, {}, {}, kNeverMoved};
        ReadWhy(recordDir, &item);
        pending.push_back(std::move(item));
    }
    return pending;
}

const char* CheckResultText(status_t status)
{
    const char* text = mail_status_text(status);
    return text != nullptr ? text : "Mail check failed";
}

}  // namespace mail::deliver
