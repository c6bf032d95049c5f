#include "Delivery.h"

#include "Log.h"

#include <storage/PlatformPath.h>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace maild {

namespace {

int OpenDirectory(const std::string& path, int* fd)
{
    if (int error = storage::MakeDirectories(path, 0700); error != 0)
        return error;
    *fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return *fd < 0 ? errno : 0;
}

void RemoveAllIn(int dirFd)
{
    int copy = ::dup(dirFd);
    DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (dir == nullptr) {
        if (copy >= 0)
            ::close(copy);
        return;
    }
    while (struct dirent* item = ::readdir(dir)) {
        if (item->d_name[0] != '.')
            ::unlinkat(dirFd, item->d_name, 0);
    }
    ::closedir(dir);
}

EVP_MD_CTX* Hash(void* p)
{
    return static_cast<EVP_MD_CTX*>(p);
}

}  // namespace

std::unique_ptr<Delivery> Delivery::Open(const std::string& inbox, const std::string& partial,
                                         std::string_view mailbox, std::string_view user,
                                         UidlStore* uidls, std::string* error)
{
    std::unique_ptr<Delivery> d(new Delivery());
    if (OpenDirectory(inbox, &d->inboxFd_) != 0 || OpenDirectory(partial, &d->partialFd_) != 0) {
        *error = "cannot open the inbox or the partial directory";
        return nullptr;
    }
    struct stat a, b;
    if (::fstat(d->inboxFd_, &a) != 0 || ::fstat(d->partialFd_, &b) != 0 || a.st_dev != b.st_dev) {
        *error = "the inbox and the partial directory are on different file systems";
        return nullptr;
    }
    RemoveAllIn(d->partialFd_);
    d->mailbox_ = std::string(mailbox);
    d->user_ = std::string(user);
    d->uidls_ = uidls;
    return d;
}

Delivery::~Delivery()
{
    Abort();
    for (const Pending& p : pending_)
        ::unlinkat(partialFd_, p.temp.c_str(), 0);
    if (inboxFd_ >= 0)
        ::close(inboxFd_);
    if (partialFd_ >= 0)
        ::close(partialFd_);
}

bool Delivery::Fail(int error)
{
    if (lastError_ == 0)
        lastError_ = error;
    return false;
}

bool Delivery::Known(std::string_view uidl)
{
    if (uidls_ == nullptr)
        return false;
    uidls_->MarkSeen(uidl);
    return uidls_->Contains(uidl);
}

bool Delivery::Begin(std::string_view uidl, int64_t /*size*/)
{
    Abort();
    current_ = Pending();
    current_.uidl = std::string(uidl);
    current_.temp = "m" + std::to_string(++serial_);
    buffer_.reserve(kWriteBufferBytes);
    messageBytes_ = 0;
    fd_ = ::openat(partialFd_, current_.temp.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0)
        return Fail(errno);
    if (uidl.empty()) {
        contentHash_ = EVP_MD_CTX_new();
        EVP_DigestInit_ex(Hash(contentHash_), EVP_sha256(), nullptr);
    }
    return true;
}

bool Delivery::Write(const char* data, size_t length)
{
    if (fd_ < 0)
        return Fail(EBADF);
    if (contentHash_ != nullptr)
        EVP_DigestUpdate(Hash(contentHash_), data, length);
    messageBytes_ += static_cast<int64_t>(length);
    if (buffer_.size() + length > kWriteBufferBytes && !Flush())
        return false;
    if (length < kWriteBufferBytes) {
        buffer_.append(data, length);
        return true;
    }
    while (length > 0) {
        ssize_t n = ::write(fd_, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Fail(errno);
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool Delivery::Flush()
{
    size_t done = 0;
    while (done < buffer_.size()) {
        ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Fail(errno);
        done += static_cast<size_t>(n);
    }
    buffer_.clear();
    return true;
}

bool Delivery::End()
{
    if (fd_ < 0)
        return Fail(EBADF);
    if (!Flush()) {
        Abort();
        return false;
    }
    if (messageBytes_ >= kEarlySyncBytes) {
        syncWorker_.Submit(fd_);  // closes it once durable
        fd_ = -1;
        current_.synced = true;
    } else {
        // Start the write-back now, while the next messages arrive, so that
        // the flush in Commit() finds little left to do. Only a hint: its
        // failure shows up in Commit().
        (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
        int rc = ::close(fd_);
        fd_ = -1;
        if (rc != 0) {
            int error = errno;
            Abort();
            return Fail(error);
        }
    }
    std::string contentKey;
    if (contentHash_ != nullptr) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(Hash(contentHash_), digest, &n);
        EVP_MD_CTX_free(Hash(contentHash_));
        contentHash_ = nullptr;
        contentKey.assign(reinterpret_cast<const char*>(digest), n);
    }
    current_.name = current_.uidl.empty() ? HashHex({mailbox_, user_, "content", contentKey})
                                          : HashHex({mailbox_, user_, "uidl", current_.uidl});
    pending_.push_back(std::move(current_));
    current_ = Pending();
    return true;
}

void Delivery::Abort()
{
    buffer_.clear();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!current_.temp.empty())
        ::unlinkat(partialFd_, current_.temp.c_str(), 0);
    current_ = Pending();
    if (contentHash_ != nullptr) {
        EVP_MD_CTX_free(Hash(contentHash_));
        contentHash_ = nullptr;
    }
}

bool Delivery::MoveIntoInbox(const Pending& p)
{
    if (::renameat2(partialFd_, p.temp.c_str(), inboxFd_, p.name.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EEXIST)
        return Fail(errno);
    // Delivered before (a crash before the server forgot it): keep the one
    // copy that is there.
    ::unlinkat(partialFd_, p.temp.c_str(), 0);
    return true;
}

bool Delivery::Commit()
{
    if (pending_.empty())
        return true;
    // One flush of the file system for the whole window instead of one fsync
    // per message: the pending files are the data that must be durable.
    auto start = std::chrono::steady_clock::now();
    if (int error = syncWorker_.Drain(); error != 0)
        return Fail(error);
    bool unsynced = std::any_of(pending_.begin(), pending_.end(),
                                [](const Pending& p) { return !p.synced; });
    if (unsynced && ::syncfs(partialFd_) != 0)
        return Fail(errno);
    size_t moved = 0;
    bool ok = true;
    for (; moved < pending_.size() && ok; ++moved)
        ok = MoveIntoInbox(pending_[moved]);
    if (ok && ::fsync(inboxFd_) != 0)
        ok = Fail(errno);
    flushTime_ += std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (ok) {
        committed_ += static_cast<int32_t>(pending_.size());
        if (uidls_ != nullptr) {
            for (const Pending& p : pending_) {
                if (!p.uidl.empty())
                    uidls_->Add(p.uidl);
            }
            if (int error = uidls_->Save(); error != 0)
                ok = Fail(error);
        }
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(moved));
    return ok;
}

}  // namespace maild
