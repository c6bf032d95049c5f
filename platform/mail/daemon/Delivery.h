#pragma once
// Delivery of fetched messages into the platform inbox, one file each.
//
// Places, below the platform root, each a real directory of the user (never
// followed through a link), all on one file system:
//   home/mail/partial/<mailbox>/  messages being written; emptied at Open()
//   home/mail/held/<mailbox>/     durable messages of checks that have not
//                                 succeeded yet
//   home/mail/in/                 the inbox: complete messages only
//   home/mail/record/             per mailbox, the names published and
//                                 not moved yet (mail/InboxRecord.h)
// <mailbox> is the hex SHA-256 of server and user, so two mailboxes never
// share a directory, and a daemon holding the mailbox's lock owns its own.
//
// A message is streamed into a new file without a name (SHA-256 of its
// bytes taken on the way); End() hands the file to the sync threads, which
// name it in partial/ and make it durable. A small message is held whole
// instead and its file made by the sync threads. BeginCommit() hands the
// window's files to the commit thread, which waits until they are durable,
// renames them into held/ and fsyncs held/ once; the reading thread goes on
// meanwhile. Only once Durable() counts the window may the POP3 client
// delete its messages on the server. Publish(), after the server has
// confirmed the whole check (QUIT), moves everything held for the mailbox
// into the inbox; a check that fails leaves its files held for the
// mailbox's next successful check, so they never reach the inbox when
// another account's check runs.
//
// A file's name is the hex SHA-256 of mailbox, user, UIDL and the message's
// bytes: the same message fetched again (after a crash before QUIT, or kept
// on the server) gets the same name and no second copy, while two messages
// with different bytes never share a name, whatever their UIDLs. Where a
// name is taken already, the files are compared byte for byte; a different
// one is never replaced. No name holds server text. Memory use does not
// depend on the message size.
//
// One thread uses a Delivery (the commit thread is its own); the caller
// holds the mailbox's locks (MailboxLock.h), the root's among them. Besides,
// the names of a delivery's partial files carry a random prefix of its own:
// two deliveries never name or move each other's files, and only Open(),
// under the lock, clears what a crash left there.

#include "SyncWorker.h"
#include "UidlStore.h"

#include <mail/pop3/Fetch.h>
#include <posix/UniqueFd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <thread>
#include <string>
#include <vector>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace mail::daemon {

class Delivery final : public mail::pop3::MailSink {
public:
    // Opens (creating them, 0700) the three places below `root` for the
    // mailbox and removes partial files left there by a crash. `uidls`,
    // when given, is consulted by Known() and updated as batches become
    // durable (keep-on-server); it must not be used elsewhere meanwhile.
    // The error names the directory and why.
    static posix::Result<std::unique_ptr<Delivery>> Open(const std::string& root, std::string_view mailbox,
                                                         std::string_view user, UidlStore* uidls);
    // The mailbox's held directory below `root` (made, 0700, when missing),
    // for the lock of its files (MailboxLock::AcquireHeld), which is taken
    // before Open(). The error names the directory and why.
    static posix::Result<posix::UniqueFd> OpenHeld(const std::string& root, std::string_view mailbox,
                                                   std::string_view user);
    ~Delivery() override;  // waits for the commit thread, removes pending and partial files
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    // How the UIDL list is used (keep-on-server), set before the fetch.
    struct KeepPolicy {
        // Known() remembers every message it is asked about as delivered,
        // and nothing is fetched.
        bool baseline = false;
        int keepDays = 0;  // Expired() after this many days; 0: never
        // A message whose bytes this mailbox delivered before is dropped at
        // End(): the list remembers its UIDL, the inbox gets no second copy.
        bool skipDuplicates = false;
        std::time_t now = std::time(nullptr);
    };
    void SetKeepPolicy(const KeepPolicy& policy) { policy_ = policy; }
    // The UIDL list given to Open() is still being read, on another thread,
    // while the session connects and lists; whatever uses it waits for it.
    void SetStoreLoading(std::shared_future<posix::Result<>> loading) { loading_ = std::move(loading); }
    // Waits for the list; how its reading went. An unusable list counts
    // every listed message as known and refuses Begin(): nothing is fetched.
    posix::Result<> StoreReady();
    // Messages dropped as duplicates, and remembered by a baseline, so far.
    int32_t Duplicates() const { return duplicates_; }
    int32_t Baselined() const { return baselined_; }

    bool Known(std::string_view uidl, int64_t size) override;
    bool Expired(std::string_view uidl) override;
    bool NeedsUidls() override;
    posix::Result<> Begin(std::string_view uidl, int64_t size) override;
    posix::Result<> Write(const char* data, size_t length) override;
    posix::Result<> End() override;
    void NotListed() override;
    void Abort() override;
    posix::Result<> BeginCommit() override;
    [[nodiscard]] Durability Durable(bool wait) override;

    // Moves every held file of the mailbox into the inbox and makes that
    // durable, after every begun batch has settled. *published counts them
    // (those of earlier failed checks too); `names`, when given, receives
    // their leaf names in the inbox, ours only (a file that was there with
    // the same bytes already counts under its name there). On a failure the
    // rest stays held; what was moved before it is counted and named all
    // the same.
    // The names are added to the mailbox's record before they are moved.
    posix::Result<> Publish(int32_t* published, std::vector<std::string>* names = nullptr);
    // The mailbox's key in the record (and held/'s name).
    const std::string& Key() const { return key_; }

    // The leaf name in partial/ that the next message begun will have.
    std::string NextPartialName() const { return "m" + tempPrefix_ + "-" + std::to_string(serial_ + 1); }

    // Messages made durable in this check; waits for begun batches first.
    int32_t Committed();
    // Time the commit thread spent waiting for files to become durable.
    std::chrono::milliseconds FlushTime();

private:
    struct Pending {
        std::string temp;  // leaf in the partial directory
        std::string name;  // leaf in held/ and the inbox
        std::string uidl;
        int64_t size = 0;                 // as listed
        std::optional<ContentHash> hash;  // of the bytes, for the UIDL list
        std::time_t firstSeen = 0;        // for the UIDL list
        bool duplicate = false;           // delivered before: no file, only remembered
    };
    struct Batch {
        std::vector<Pending> files;
        uint64_t lastTicket = 0;  // of the sync worker: the batch's last file
    };
    Delivery() = default;
    // Notes the first failure; returns it as an Error.
    posix::Error Fail(int error);
    // At End(): true when the message's bytes were delivered before (kept
    // mode with skipDuplicates); fills in what the UIDL list keeps of it.
    bool IsDuplicate(Pending* message);
    // The UIDL list takes in a durable batch and is saved.
    posix::Result<> Remember(const std::vector<Pending>& files);
    void CommitLoop();
    posix::Result<> CommitBatch(Batch& batch);
    void WaitSettled();
    posix::Result<> Flush();
    posix::Result<> OpenFile();
    void StartWriteback();
    // Renames `name` of `from` into `to` without replacing a different file;
    // *placed, when given, is the name it has in `to` afterwards.
    posix::Result<> MoveNoClobber(int from, const std::string& fromName, int to, const std::string& toName,
                                  std::string* placed = nullptr);

    posix::UniqueFd inbox_;
    posix::UniqueFd partial_;
    posix::UniqueFd held_;
    posix::UniqueFd record_;  // home/mail/record/ (InboxRecord.h)
    std::string key_;         // the mailbox's name there and in held/
    std::string mailbox_;
    std::string user_;
    UidlStore* uidls_ = nullptr;
    // The list is read at End() and written by the commit thread.
    std::mutex uidlLock_;
    KeepPolicy policy_;
    std::shared_future<posix::Result<>> loading_;
    std::unordered_set<std::string> checkContents_;  // hashes delivered in this check
    int32_t duplicates_ = 0;
    int32_t baselined_ = 0;

    posix::UniqueFd file_;  // the message being written
    // Servers hand over a message in small pieces; a bounded buffer turns
    // them into few large writes, whatever the message's size.
    static constexpr size_t kWriteBufferBytes = 64 * 1024;
    std::string buffer_;
    // A message up to this size is held whole and written by the sync
    // threads, so the reader never waits for a file to be made; a larger
    // one goes to its file as it arrives (memory stays flat in its size).
    // Bounded by the sync worker's waiting files: 512 of them hold 8 MiB.
    static constexpr size_t kInMemoryBytes = 16 * 1024;
    bool inMemory_ = false;
    bool fileNamed_ = false;  // file_ has its name in partial/ already
    // Names Publish() reads from held/ at a time.
    static constexpr size_t kPublishBatch = 1024;
    // Writeback of a message is started every this many bytes: large enough
    // that small messages never pay for it, small enough that the disk
    // keeps pace with a fast link.
    static constexpr int64_t kWritebackStepBytes = 8 << 20;
    int64_t written_ = 0;
    int64_t writebackFrom_ = 0;
    SyncWorker syncWorker_;
    Pending current_;
    struct FreeHash {
        void operator()(evp_md_ctx_st* hash) const;
    };
    std::unique_ptr<evp_md_ctx_st, FreeHash> contentHash_;  // made once per check
    bool hashing_ = false;                                  // a message is begun and not ended
    std::string tempPrefix_;                                // random hex, this instance's own
    uint64_t serial_ = 0;

    std::vector<Pending> pending_;  // ended, not yet in a batch

    // The commit thread and what it shares with the reading thread.
    std::mutex commitLock_;
    std::condition_variable commitWake_;  // a batch queued, or stopping
    std::condition_variable settled_;     // a batch became durable or failed
    std::deque<Batch> batches_;           // begun, not yet taken by the thread
    std::vector<Pending> leftovers_;      // of failed batches: removed at the end
    int begun_ = 0;
    int durable_ = 0;
    bool commitFailed_ = false;
    bool stopping_ = false;
    std::thread committer_;
    int32_t committed_ = 0;                   // commit thread; read once settled
    std::chrono::milliseconds flushTime_{0};  // likewise
    std::atomic<int> lastError_{0};
};

// True when the two regular files hold the same bytes.
[[nodiscard]] bool SameContents(int dirA, const std::string& nameA, int dirB, const std::string& nameB);

}  // namespace mail::daemon
