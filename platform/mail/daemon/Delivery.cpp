#include "Delivery.h"
#include "HashHex.h"

#include <mail/InboxRecord.h>
#include <mail/pop3/Base64.h>
#include <posix/DirectoryEntries.h>
#include <posix/Files.h>
#include <posix/Io.h>
#include <posix/OwnDirectory.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <utility>

namespace mail::daemon {

namespace {

// Names that differ only by a suffix: a held or delivered file of the same
// name that holds other bytes (damaged, or put there by hand) is kept.
constexpr int kMaxNameSuffixes = 16;

// Random bytes in the names of an instance's partial files: two instances
// that ever shared a partial directory still could not meet by chance.
constexpr size_t kTempPrefixBytes = 8;

std::string HeldPlace(std::string_view mailbox, std::string_view user)
{
    return "home/mail/held/" + HashHex({mailbox, user});
}

// A partial file that cannot be removed now is removed by the next Open().
void RemovePartial(int partialDir, const std::string& name)
{
    (void)posix::UnlinkAt(partialDir, name);
}

// Whether the directories are all on one file system (false where one
// cannot be asked): only then can a file be renamed from one into another.
bool OnOneFileSystem(std::initializer_list<int> dirFds)
{
    dev_t first = 0;
    bool any = false;
    for (const int fd : dirFds) {
        posix::Result<struct stat> st = posix::StatOf(fd);
        if (!st || (any && st.Value().st_dev != first))
            return false;
        first = st.Value().st_dev;
        any = true;
    }
    return true;
}

}  // namespace

bool SameContents(int dirA, const std::string& nameA, int dirB, const std::string& nameB)
{
    posix::Result<posix::UniqueFd> a = posix::OpenToRead(dirA, nameA);
    posix::Result<posix::UniqueFd> b = posix::OpenToRead(dirB, nameB);
    if (!a || !b)
        return false;
    posix::Result<struct stat> sa = posix::StatOf(a.Value().Get());
    posix::Result<struct stat> sb = posix::StatOf(b.Value().Get());
    if (!sa || !sb || !S_ISREG(sa.Value().st_mode) || !S_ISREG(sb.Value().st_mode) ||
        sa.Value().st_size != sb.Value().st_size)
        return false;
    static constexpr size_t kChunk = 64 * 1024;
    std::vector<char> ba(kChunk), bb(kChunk);
    for (off_t at = 0; at < sa.Value().st_size;) {
        const size_t na = posix::ReadSomeAt(a.Value().Get(), ba, at).ValueOr(0);
        const size_t nb = posix::ReadSomeAt(b.Value().Get(), bb, at).ValueOr(0);
        if (na == 0 || na != nb || std::memcmp(ba.data(), bb.data(), na) != 0)
            return false;
        at += static_cast<off_t>(na);
    }
    return true;
}

posix::Result<std::unique_ptr<Delivery>> Delivery::Open(const std::string& root, std::string_view mailbox,
                                                        std::string_view user, UidlStore* uidls)
{
    std::unique_ptr<Delivery> d(new Delivery());
    unsigned char random[kTempPrefixBytes];
    if (RAND_bytes(random, sizeof random) != 1)
        return posix::Error(EIO, "no random bytes for the names of partial files");
    d->tempPrefix_ =
        mail::pop3::EncodeHex(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
    const std::string key = HashHex({mailbox, user});
    for (auto [place, dir] : {std::pair{std::string("home/mail/in"), &d->inbox_},
                              std::pair{"home/mail/partial/" + key, &d->partial_},
                              std::pair{HeldPlace(mailbox, user), &d->held_}}) {
        posix::Result<posix::UniqueFd> opened = posix::OpenOwnDirectory(root, place, posix::kPrivateDirMode);
        if (!opened)
            return opened.TakeFailure();
        *dir = opened.TakeValue();
    }
    if (!OnOneFileSystem({d->inbox_.Get(), d->partial_.Get(), d->held_.Get()})) {
        return posix::Error(EXDEV,
                            "the inbox, home/mail/partial and home/mail/held are on different file systems");
    }
    for (const std::string& name : posix::RegularFilesIn(d->partial_.Get()))
        RemovePartial(d->partial_.Get(), name);
    posix::Result<posix::UniqueFd> record = mail::OpenRecordDir(root);
    if (!record)
        return record.TakeFailure();
    d->record_ = record.TakeValue();
    d->key_ = key;
    d->mailbox_ = std::string(mailbox);
    d->user_ = std::string(user);
    d->uidls_ = uidls;
    return d;
}

posix::Result<posix::UniqueFd> Delivery::OpenHeld(const std::string& root, std::string_view mailbox,
                                                  std::string_view user)
{
    return posix::OpenOwnDirectory(root, HeldPlace(mailbox, user), posix::kPrivateDirMode);
}

Delivery::~Delivery()
{
    Abort();
    WaitSettled();
    {
        std::lock_guard guard(commitLock_);
        stopping_ = true;
    }
    commitWake_.notify_all();
    if (committer_.joinable())
        committer_.join();
    (void)
        syncWorker_.Drain();  // only waits: the workers still own some descriptors; nothing is committed now
    for (const std::vector<Pending>* files : {&pending_, &leftovers_})
        for (const Pending& p : *files)
            RemovePartial(partial_.Get(), p.temp);
}

void Delivery::FreeHash::operator()(evp_md_ctx_st* hash) const
{
    EVP_MD_CTX_free(hash);
}

posix::Error Delivery::Fail(int error)
{
    int none = 0;
    lastError_.compare_exchange_strong(none, error);
    return posix::Error(error);
}

posix::Result<> Delivery::Begin(std::string_view uidl, int64_t size)
{
    Abort();
    if (uidls_ != nullptr && !StoreReady())
        return posix::Error(EIO);  // the list of fetched messages is unusable
    current_ = Pending();
    current_.uidl = std::string(uidl);
    current_.size = size;
    current_.temp = NextPartialName();
    ++serial_;
    written_ = 0;
    writebackFrom_ = 0;
    // One context for every message of the check, made ready again for each.
    if (contentHash_ == nullptr)
        contentHash_.reset(EVP_MD_CTX_new());
    if (contentHash_ == nullptr || EVP_DigestInit_ex(contentHash_.get(), EVP_sha256(), nullptr) != 1)
        return Fail(ENOMEM);
    hashing_ = true;
    // The listed size is a hint only: a message may still outgrow memory.
    if (size >= 0 && static_cast<uint64_t>(size) <= kInMemoryBytes) {
        inMemory_ = true;
        buffer_.reserve(static_cast<size_t>(size));
        return {};
    }
    return OpenFile();
}

// The message outgrew what is held in memory: its file is made now.
posix::Result<> Delivery::OpenFile()
{
    inMemory_ = false;
    buffer_.reserve(kWriteBufferBytes);
    posix::Result<posix::NewFile> file = posix::OpenNewFile(partial_.Get(), current_.temp.c_str());
    if (!file)
        return Fail(file.Failure().code);
    file_ = std::move(file.Value().fd);
    fileNamed_ = file.Value().named;
    return {};
}

posix::Result<> Delivery::Write(const char* data, size_t length)
{
    if (!hashing_)
        return Fail(EBADF);
    EVP_DigestUpdate(contentHash_.get(), data, length);
    if (inMemory_) {
        if (buffer_.size() + length <= kInMemoryBytes) {
            buffer_.append(data, length);
            return {};
        }
        if (posix::Result<> opened = OpenFile(); !opened)
            return opened;
    }
    if (buffer_.size() + length > kWriteBufferBytes) {
        if (posix::Result<> flushed = Flush(); !flushed)
            return flushed;
    }
    if (length < kWriteBufferBytes) {
        buffer_.append(data, length);
        return {};
    }
    posix::Result<> written = posix::WriteAllToFile(file_.Get(), std::string_view(data, length));
    written_ += static_cast<int64_t>(length);
    if (!written)
        return Fail(written.Failure().code);
    StartWriteback();
    return {};
}

posix::Result<> Delivery::Flush()
{
    posix::Result<> written = posix::WriteAllToFile(file_.Get(), buffer_);
    written_ += static_cast<int64_t>(buffer_.size());
    buffer_.clear();
    if (!written)
        return Fail(written.Failure().code);
    StartWriteback();
    return {};
}

// A large message goes to the disk while it arrives, so that the flush at
// its end has little left to do. Only this file's own pages are written.
void Delivery::StartWriteback()
{
    if (written_ - writebackFrom_ < kWritebackStepBytes)
        return;
    // A head start only: the flush at the end decides.
    (void)posix::StartWriteback(file_.Get(), writebackFrom_, written_ - writebackFrom_);
    writebackFrom_ = written_;
}

posix::Result<> Delivery::End()
{
    if (!hashing_ || (!inMemory_ && !file_.Valid()))
        return Fail(EBADF);
    if (!inMemory_) {
        if (posix::Result<> flushed = Flush(); !flushed) {
            Abort();
            return flushed;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(contentHash_.get(), digest, &n);
    hashing_ = false;
    current_.name =
        HashHex({mailbox_, user_, current_.uidl, std::string_view(reinterpret_cast<const char*>(digest), n)});
    if (n == sizeof(ContentHash)) {
        current_.hash.emplace();
        std::memcpy(current_.hash->data(), digest, n);
    }
    if (IsDuplicate(&current_)) {
        // Its bytes are in the inbox already; only its UIDL is remembered.
        buffer_.clear();
        if (!inMemory_) {
            file_.Reset();
            RemovePartial(partial_.Get(), current_.temp);
        }
        inMemory_ = false;
        pending_.push_back(std::move(current_));
        current_ = Pending();
        return {};
    }
    // Made (if small) and durable on the sync threads while the next
    // messages arrive.
    if (inMemory_)
        syncWorker_.Submit(partial_.Get(), current_.temp, std::exchange(buffer_, {}));
    else
        syncWorker_.Submit(std::move(file_), fileNamed_, partial_.Get(), current_.temp);
    inMemory_ = false;
    pending_.push_back(std::move(current_));
    current_ = Pending();
    return {};
}

void Delivery::Abort()
{
    buffer_.clear();
    inMemory_ = false;
    file_.Reset();
    if (!current_.temp.empty())
        RemovePartial(partial_.Get(), current_.temp);
    current_ = Pending();
    hashing_ = false;
}

posix::Result<> Delivery::MoveNoClobber(int from, const std::string& fromName, int to,
                                        const std::string& toName, std::string* placed)
{
    for (int suffix = 0; suffix <= kMaxNameSuffixes; ++suffix) {
        std::string name = suffix == 0 ? toName : toName + "-" + std::to_string(suffix);
        posix::Result<> renamed = posix::RenameAt(from, fromName, to, name, posix::Replace::No);
        bool done = renamed.Ok();
        if (!done && renamed.Failure().code != EEXIST)
            return Fail(renamed.Failure().code);
        // The same message delivered before (a crash before the server
        // forgot it): keep the one copy that is there.
        if (!done && SameContents(from, fromName, to, name)) {
            if (posix::Result<> removed = posix::UnlinkAt(from, fromName); !removed)
                return Fail(removed.Failure().code);  // it stays where it was, for the next try
            done = true;
        }
        if (done) {
            if (placed != nullptr)
                *placed = std::move(name);
            return {};
        }
    }
    return Fail(EEXIST);
}

posix::Result<> Delivery::BeginCommit()
{
    std::lock_guard guard(commitLock_);
    if (commitFailed_)
        return posix::Error(lastError_ != 0 ? lastError_.load() : EIO);
    batches_.push_back(Batch{std::move(pending_), syncWorker_.LastTicket()});
    pending_.clear();
    ++begun_;
    if (!committer_.joinable())
        committer_ = std::thread([this] { CommitLoop(); });
    commitWake_.notify_one();
    return {};
}

mail::pop3::MailSink::Durability Delivery::Durable(bool wait)
{
    std::unique_lock guard(commitLock_);
    if (wait)
        settled_.wait(guard, [this] { return commitFailed_ || durable_ == begun_; });
    return Durability{durable_, commitFailed_,
                      commitFailed_ ? posix::Error(lastError_ != 0 ? lastError_.load() : EIO)
                                    : posix::Error()};
}

void Delivery::WaitSettled()
{
    (void)Durable(true);  // only waits: how it went is asked for where it matters
}

// The commit thread: batches in the order they were begun; after a failure
// the rest are only collected for removal, never made visible.
void Delivery::CommitLoop()
{
    std::unique_lock guard(commitLock_);
    for (;;) {
        commitWake_.wait(guard, [this] { return stopping_ || !batches_.empty(); });
        if (batches_.empty())
            return;
        Batch batch = std::move(batches_.front());
        batches_.pop_front();
        bool ok = !commitFailed_;
        if (ok) {
            guard.unlock();
            ok = CommitBatch(batch).Ok();
            guard.lock();
        }
        if (ok) {
            ++durable_;
        } else {
            commitFailed_ = true;
            for (Pending& p : batch.files)
                leftovers_.push_back(std::move(p));
        }
        settled_.notify_all();
    }
}

posix::Result<> Delivery::CommitBatch(Batch& batch)
{
    if (batch.files.empty())
        return {};
    auto start = std::chrono::steady_clock::now();
    posix::Result<> durable = syncWorker_.WaitThrough(batch.lastTicket);
    flushTime_ +=
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (!durable)
        return Fail(durable.Failure().code);
    size_t moved = 0;
    int32_t files = 0;
    posix::Result<> ok;
    for (; ok && moved < batch.files.size(); ++moved) {
        if (batch.files[moved].duplicate)
            continue;
        ok = MoveNoClobber(partial_.Get(), batch.files[moved].temp, held_.Get(), batch.files[moved].name);
        if (!ok)
            break;
        ++files;
    }
    if (ok) {
        if (posix::Result<> synced = posix::Sync(held_.Get()); !synced)
            ok = Fail(synced.Failure().code);
    }
    if (!ok) {
        // What was moved is no longer ours to remove.
        batch.files.erase(batch.files.begin(), batch.files.begin() + static_cast<ptrdiff_t>(moved));
        return ok;
    }
    committed_ += files;
    return Remember(batch.files);
}

int32_t Delivery::Committed()
{
    WaitSettled();
    std::lock_guard guard(commitLock_);
    return committed_;
}

std::chrono::milliseconds Delivery::FlushTime()
{
    WaitSettled();
    std::lock_guard guard(commitLock_);
    return flushTime_;
}

posix::Result<> Delivery::Publish(int32_t* published, std::vector<std::string>* names)
{
    *published = 0;
    WaitSettled();
    // The record names the files before they reach the inbox, and a mover
    // reads it only between two publishes: whatever a kill leaves in the
    // inbox, the mailbox's next move finds it listed.
    posix::Result<posix::UniqueFd> locked = mail::LockRecord(record_.Get(), key_, ".lock");
    if (!locked)
        return Fail(locked.Failure().code);
    posix::Result<> ok;
    // A batch of names at a time, from the directory's start again after
    // each (what was moved is gone from it): memory stays flat however many
    // messages a check brought.
    for (std::vector<std::string> batch;
         ok && !(batch = posix::RegularFilesIn(held_.Get(), kPublishBatch)).empty();) {
        if (posix::Result<> listed = mail::AddToRecord(record_.Get(), key_, batch); !listed)
            return Fail(listed.Failure().code);
        for (const std::string& name : batch) {
            std::string placed;
            ok = MoveNoClobber(held_.Get(), name, inbox_.Get(), name, names != nullptr ? &placed : nullptr);
            if (!ok)
                break;
            ++*published;
            if (names != nullptr)
                names->push_back(std::move(placed));
        }
    }
    if (*published > 0) {
        if (posix::Result<> synced = posix::Sync(inbox_.Get()); !synced)
            return Fail(synced.Failure().code);
    }
    return ok;
}

}  // namespace mail::daemon
