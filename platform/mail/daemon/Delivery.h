#pragma once
// Delivery of fetched messages into the platform inbox, one file each.
//
// A message is streamed into a temporary file in a directory beside the
// inbox (same file system, never inside it). End() leaves it pending (a
// large one is already being flushed on a worker thread); Commit() waits for
// those flushes, makes the other pending files durable with one syncfs(),
// moves them all into the inbox and fsyncs the inbox once: only then may the
// POP3 client delete them on the server. A file therefore appears in the
// inbox only complete.
//
// A message's file name is the hex SHA-256 of mailbox (host and port), user
// and UIDL (or, with no UIDL, of its bytes), so delivering the same message again cannot make a
// second copy, and two different messages cannot share a name. No name holds
// server text. Memory use does not depend on the message size.
//
// One thread uses a Delivery; the daemon runs one check at a time, which is
// what makes clearing the partial directory at Open() safe.

#include "SyncWorker.h"
#include "UidlStore.h"

#include <mail/pop3/Fetch.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace maild {

class Delivery final : public mail::MailSink {
public:
    // Opens (creating them, 0700) the inbox and the partial directory, which
    // must lie on one file system, and removes partial files left by a
    // crash. `uidls`, when given, is consulted by Known() and updated by
    // Commit() (keep-on-server). Null with *error set on failure.
    static std::unique_ptr<Delivery> Open(const std::string& inbox, const std::string& partial,
                                          std::string_view mailbox, std::string_view user,
                                          UidlStore* uidls, std::string* error);
    ~Delivery() override;  // removes pending and partial files
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    bool Known(std::string_view uidl) override;
    [[nodiscard]] bool Begin(std::string_view uidl, int64_t size) override;
    [[nodiscard]] bool Write(const char* data, size_t length) override;
    [[nodiscard]] bool End() override;
    void Abort() override;
    [[nodiscard]] bool Commit() override;

    // Messages that Commit() has put into the inbox (or found there already).
    int32_t Committed() const { return committed_; }
    // Time spent making messages durable (the flushes of Commit()).
    std::chrono::milliseconds FlushTime() const { return flushTime_; }
    // The errno of the first failure, 0 if none.
    int LastError() const { return lastError_; }

private:
    struct Pending {
        std::string temp;  // leaf in the partial directory
        std::string name;  // leaf in the inbox
        std::string uidl;
        bool synced = false;  // made durable by the sync worker
    };
    Delivery() = default;
    bool Fail(int error);
    [[nodiscard]] bool Flush();
    [[nodiscard]] bool MoveIntoInbox(const Pending& pending);

    int inboxFd_ = -1;
    int partialFd_ = -1;
    std::string mailbox_;
    std::string user_;
    UidlStore* uidls_ = nullptr;

    int fd_ = -1;  // the message being written
    // Servers hand over a message in small pieces; a bounded buffer turns
    // them into few large writes, whatever the message's size.
    static constexpr size_t kWriteBufferBytes = 64 * 1024;
    std::string buffer_;
    int64_t messageBytes_ = 0;
    // A message this large is flushed at once on the sync worker, overlapping
    // the next download; smaller ones share one syncfs() in Commit().
    static constexpr int64_t kEarlySyncBytes = 256 * 1024;
    SyncWorker syncWorker_;
    Pending current_;
    void* contentHash_ = nullptr;  // EVP_MD_CTX for a message without UIDL
    uint64_t serial_ = 0;

    std::vector<Pending> pending_;
    int32_t committed_ = 0;
    std::chrono::milliseconds flushTime_{0};
    int lastError_ = 0;
};

}  // namespace maild
