#pragma once
// A MailSink for tests: keeps every committed message in memory, remembers
// their UIDLs for Known(), and can be told to refuse a step.

#include <mail/pop3/Fetch.h>

#include <atomic>
#include <cerrno>

#include <set>
#include <string>
#include <vector>

namespace testsupport {

class RecordingSink : public mail::pop3::MailSink {
public:
    struct Message {
        std::string uidl;
        int64_t announced = 0;
        std::string bytes;
    };

    bool Known(std::string_view uidl, int64_t) override { return known.count(std::string(uidl)) > 0; }
    posix::Result<> Begin(std::string_view uidl, int64_t size) override
    {
        ++begins;
        open = true;
        current = Message{std::string(uidl), size, {}};
        if (failBegin)
            return posix::Error(EIO, "told to refuse the message");
        return {};
    }
    posix::Result<> Write(const char* data, size_t length) override
    {
        ++writes;
        current.bytes.append(data, length);
        if (failWriteAfter && current.bytes.size() >= failWriteAfter)
            return posix::Error(ENOSPC, "told to refuse the write");
        return {};
    }
    posix::Result<> End() override
    {
        open = false;
        ended.push_back(std::move(current));
        return {};
    }
    void Abort() override
    {
        ++aborts;
        open = false;
    }
    // Synchronous: a batch is durable as soon as it is begun.
    posix::Result<> BeginCommit() override
    {
        ++commits;
        if (failCommit)
            return posix::Error(EIO, "told to refuse the commit");
        for (Message& m : ended) {
            if (!m.uidl.empty())
                known.insert(m.uidl);
            committed.push_back(std::move(m));
        }
        ended.clear();
        ++batches;
        return {};
    }
    Durability Durable(bool) override
    {
        return Durability{batches, failCommit, posix::Error(EIO, "told to refuse the commit")};
    }

    // What a test sets.
    bool failBegin = false;
    bool failCommit = false;
    size_t failWriteAfter = 0;  // refuse once a message holds this many bytes

    // What a test reads.
    std::set<std::string> known;
    std::vector<Message> committed;
    std::vector<Message> ended;  // ended, not yet committed
    Message current;
    bool open = false;
    std::atomic<int> begins{0};  // read by tests from another thread
    int writes = 0;
    int aborts = 0;
    int commits = 0;
    int batches = 0;
};

}  // namespace testsupport
