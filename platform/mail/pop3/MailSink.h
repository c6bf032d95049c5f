#pragma once
// Where a fetch puts the messages it receives.

#include <posix/Result.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mail::pop3 {

// Receives messages, one at a time, as their bytes arrive (un-stuffed, CRLF
// as sent by the server turned into LF). Implemented by the daemon's delivery.
class MailSink {
public:
    virtual ~MailSink() = default;
    // True when the message with this UIDL and listed size was delivered by
    // an earlier check and must not be fetched again (keep-on-server). Asked
    // only for UIDLs that no other listed message shares.
    virtual bool Known(std::string_view uidl, int64_t size) = 0;
    // Asked once the listing is in: true when a listing without a single
    // UIDL must fetch nothing (keep-on-server with a list of known UIDLs:
    // everything would come again).
    virtual bool NeedsUidls() { return false; }
    // With keepOnServer, asked of each known message: true when it has been
    // kept long enough and is deleted now.
    virtual bool Expired(std::string_view uidl)
    {
        (void)uidl;
        return false;
    }
    // Begins a message; `size` is the server's announced size (a hint).
    // `uidl` is empty when the server has none or shares it among messages.
    // Each step's error says why in our words (no server text).
    virtual posix::Result<> Begin(std::string_view uidl, int64_t size) = 0;
    virtual posix::Result<> Write(const char* data, size_t length) = 0;
    // The message is complete; it may stay pending until Commit().
    virtual posix::Result<> End() = 0;
    // The message just ended came with another size than listed, so it may
    // not be the listed one: it is kept, but its UIDL must not count as
    // fetched (the listed message is fetched again next time).
    virtual void NotListed() {}
    // Drops a begun message (connection lost in the middle, or Begin or
    // Write refused). Also called after a Begin that failed.
    virtual void Abort() = 0;
    // Begins making every ended message durable, as one batch, and returns
    // without waiting where the sink can: the fetch reads on meanwhile.
    // Batches become durable in the order they were begun. Fails when a
    // failure is known already.
    virtual posix::Result<> BeginCommit() = 0;
    struct Durability {
        int batches = 0;      // begun batches that are durable, counted from the first
        bool failed = false;  // the next one failed: it and every later one never will be
        posix::Error error;   // failed: why
    };
    // How far the begun batches are; with `wait`, first waits until every
    // begun batch is durable or one has failed.
    [[nodiscard]] virtual Durability Durable(bool wait) = 0;
    // Makes every ended message durable before it returns.
    posix::Result<> Commit()
    {
        TRY(BeginCommit());
        Durability durable = Durable(true);
        if (durable.failed)
            return durable.error;
        return {};
    }
};

}  // namespace mail::pop3
