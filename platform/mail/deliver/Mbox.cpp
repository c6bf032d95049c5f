// An mbox destination in mboxrd form: each message is a "From " line (the
// envelope sender, else MAILER-DAEMON, and the delivery time), its lines
// with every ">*From " line given one more '>', a final newline where the
// message had none, and a blank line. Appended under MboxLock, synced
// before Commit() returns; a failed append is cut off again, so the file
// never holds a part of a message. Before the first byte of a Commit() the
// journal notes each message's offset, length and "From " line: after a
// kill between the append and the inbox file's removal, the next Deliver()
// of that file finds those very bytes at that offset and does not append
// them again.
#include "Journal.h"
#include "Kinds.h"
#include "MboxForm.h"
#include "MboxLock.h"
#include "OwnPath.h"

#include <posix/Files.h>
#include <posix/UniqueFd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mail::deliver {

namespace {

// A failure of the mbox file's own, in our words.
Failure MboxFailure(const posix::Error& error)
{
    return Failure{std::string("the mbox: ") + FailureText(error.code != 0 ? error.code : EIO), {}, true};
}

class MboxDestination final : public Destination {
public:
    MboxDestination(posix::UniqueFd fd, std::unique_ptr<MboxLock> lock, off_t size, const Options& options)
        : fd_(std::move(fd)),
          lock_(std::move(lock)),
          size_(size),
          end_(size),
          journal_(options.journalDir, options.journalName),
          noted_(journal_.Load())
    {
    }

    Result<> Deliver(const Message& message) override
    {
        if (!repaired_) {
            repaired_ = true;
            Repair(message.inboxDir);
        }
        const std::string name(message.name);
        posix::Result<posix::UniqueFd> opened = posix::OpenToRead(message.inboxDir, name);
        if (!opened)
            return Failure{FailureText(opened.Failure().code), {}, true};
        const posix::UniqueFd file = opened.TakeValue();
        if (auto noted = noted_.find(name); noted != noted_.end() && Holds(file.Get(), noted->second))
            return {};  // appended before a kill, its inbox file not yet removed
        Block block{name, message.inboxDir, end_, 0, Prefix(), FromLine(file.Get()), {}};
        uint64_t length = 0;
        bool keep = cached_ < kMaxCachedBytes;
        if (!Generate(file.Get(), block.prefix, block.fromLine, [&](std::string_view piece) {
                length += piece.size();
                keep = keep && block.bytes.size() + piece.size() <= kMaxCachedMessageBytes;
                if (keep)
                    block.bytes.append(piece);
                return true;
            }))
            return Failure{"the message cannot be read", {}, true};
        if (!keep)
            block.bytes = std::string();
        cached_ += block.bytes.size();
        block.length = length;
        end_ += static_cast<off_t>(length);
        queued_.push_back(std::move(block));
        return {};
    }

    Result<> Commit() override
    {
        if (queued_.empty())
            return {};
        std::vector<Block> queued = std::move(queued_);
        queued_.clear();
        cached_ = 0;
        std::vector<std::pair<std::string, std::string>> lines;
        for (const Block& b : queued)
            lines.emplace_back(b.name, std::to_string(b.offset) + " " + std::to_string(b.length) + " " +
                                           std::to_string(b.prefix.size()) + " " + b.fromLine);
        Result<> appended = journal_.Write(lines);
        outAt_ = queued.front().offset;
        out_.clear();
        for (size_t i = 0; appended && i < queued.size(); ++i)
            appended = Append(queued[i]);
        if (appended)
            appended = Flushed(Write({}, true));
        if (appended)
            appended = Flushed(posix::Sync(fd_.Get()));
        if (!appended) {
            CutBack();
            return appended;
        }
        for (size_t i = 0; i < queued.size(); ++i)
            noted_[lines[i].first] = lines[i].second;
        size_ = end_;
        return {};
    }

private:
    struct Block {
        std::string name;
        int inboxDir = -1;  // the file is opened again to be written: a batch holds no descriptors
        off_t offset = 0;
        uint64_t length = 0;
        std::string prefix;
        std::string fromLine;
        std::string bytes;  // the whole block, for a small message; else made again from the file
    };

    // What the mbox lacks before a new message: a blank line ends the last.
    std::string Prefix() const
    {
        if (end_ == 0)
            return {};
        if (end_ != size_)
            return {};  // after a message of ours
        char tail[2] = {};
        const off_t from = end_ >= 2 ? end_ - 2 : 0;
        const size_t n =
            posix::ReadSomeAt(fd_.Get(), std::span<char>(tail, static_cast<size_t>(end_ - from)), from)
                .ValueOr(0);
        if (n == 2 && tail[0] == '\n' && tail[1] == '\n')
            return {};
        if (n >= 1 && tail[n - 1] == '\n')
            return n == 1 ? std::string() : "\n";
        return "\n\n";
    }

    // Messages of a Commit() lie one after the other: their bytes go out
    // through one buffer, in few large writes.
    posix::Result<> Write(std::string_view piece, bool last = false)
    {
        out_.append(piece);
        if (out_.size() < kOutBytes && !last)
            return {};
        posix::Result<> written = posix::WriteAt(fd_.Get(), out_, outAt_);
        if (written)
            outAt_ += static_cast<off_t>(out_.size());
        out_.clear();
        return written;
    }

    // Where the next byte of the Commit() goes.
    off_t NextOffset() const { return outAt_ + static_cast<off_t>(out_.size()); }

    Result<> Append(const Block& block)
    {
        if (!block.bytes.empty() || block.length == 0) {
            if (NextOffset() != block.offset)
                return MboxFailure(posix::Error(EIO));
            return Flushed(Write(block.bytes));
        }
        posix::Result<posix::UniqueFd> file = posix::OpenToRead(block.inboxDir, block.name);
        if (!file)
            return Failure{FailureText(file.Failure().code), {}, true};
        const off_t start = NextOffset();
        posix::Result<> written;
        posix::Result<> made =
            Generate(file.Value().Get(), block.prefix, block.fromLine, [&](std::string_view piece) {
                written = Write(piece);
                return written.Ok();
            });
        if (!written)
            return Flushed(written);
        if (!made)
            return Flushed(made);
        if (start != block.offset || NextOffset() != block.offset + static_cast<off_t>(block.length))
            return MboxFailure(posix::Error(EIO));  // the message changed since Deliver()
        return {};
    }

    static Result<> Flushed(const posix::Result<>& done)
    {
        if (done)
            return {};
        return MboxFailure(done.Failure());
    }

    // The file ends where it ended before this Commit(), as it was.
    void CutBack()
    {
        (void)posix::Truncate(fd_.Get(), size_);  // the journal still tells a later Deliver() what is there
        (void)posix::Sync(fd_.Get());
        end_ = size_;
    }

    struct Noted {
        std::string name;
        uint64_t offset = 0;
        uint64_t length = 0;
        size_t prefix = 0;
        std::string fromLine;
    };

    static bool Parse(const std::string& name, const std::string& text, Noted* noted)
    {
        unsigned long long offset = 0;
        unsigned long long length = 0;
        int used = 0;
        noted->name = name;
        if (std::sscanf(text.c_str(), "%llu %llu %zu %n", &offset, &length, &noted->prefix, &used) != 3 ||
            noted->prefix > 2)
            return false;
        noted->offset = offset;
        noted->length = length;
        noted->fromLine = text.substr(static_cast<size_t>(used));
        return true;
    }

    // How many bytes from the noted offset on, up to `most`, are those the
    // message in `file` makes with the noted "From " line.
    uint64_t Matching(int file, const Noted& noted, uint64_t most) const
    {
        uint64_t same = 0;
        std::vector<char> mine;
        (void)Generate(file, std::string(noted.prefix, '\n'), noted.fromLine, [&](std::string_view piece) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), most - same));
            mine.resize(want);
            const size_t n =
                posix::ReadSomeAt(fd_.Get(), mine, static_cast<off_t>(noted.offset + same)).ValueOr(0);
            size_t equal = 0;
            while (equal < n && mine[equal] == piece[equal])
                ++equal;
            same += equal;
            return equal == piece.size() && same < most;
        });
        return same;
    }

    bool Holds(int file, const std::string& text) const
    {
        Noted noted;
        if (!Parse({}, text, &noted))
            return false;
        posix::Result<struct stat> st = posix::StatOf(fd_.Get());
        return st && static_cast<uint64_t>(st.Value().st_size) >= noted.offset + noted.length &&
               Matching(file, noted, noted.length) == noted.length;
    }

    // A kill in the middle of an append leaves the start of a message at
    // the end of the file: the noted messages are walked from the first
    // on, and where the file ends inside one of them, with nothing but its
    // own bytes after its offset, it is cut off there. Bytes that any other
    // writer appended since are never cut.
    void Repair(int inboxDir)
    {
        std::vector<Noted> noted;
        for (const auto& [name, text] : noted_)
            if (Noted n; Parse(name, text, &n))
                noted.push_back(std::move(n));
        std::sort(noted.begin(), noted.end(),
                  [](const Noted& a, const Noted& b) { return a.offset < b.offset; });
        const uint64_t size = static_cast<uint64_t>(size_);
        uint64_t at = noted.empty() ? size : noted.front().offset;
        for (const Noted& n : noted) {
            if (n.offset != at || at >= size)
                return;
            posix::Result<posix::UniqueFd> file = posix::OpenToRead(inboxDir, n.name);
            if (!file)
                return;
            const uint64_t tail = std::min(size - at, n.length);
            if (Matching(file.Value().Get(), n, tail) != tail)
                return;
            if (tail < n.length) {
                if (posix::Truncate(fd_.Get(), static_cast<off_t>(at)) && posix::Sync(fd_.Get()))
                    size_ = end_ = static_cast<off_t>(at);
                return;
            }
            at += n.length;
        }
    }

    posix::UniqueFd fd_;
    std::unique_ptr<MboxLock> lock_;
    off_t size_;  // the file's size once the last Commit() was durable
    off_t end_;   // where the next message goes
    Journal journal_;
    std::map<std::string, std::string> noted_;
    std::vector<Block> queued_;
    bool repaired_ = false;
    static constexpr size_t kOutBytes = 1 << 20;
    // Small messages are made once, in Deliver(), and kept for Commit():
    // up to a Commit()'s worth of them.
    static constexpr size_t kMaxCachedMessageBytes = 64 * 1024;
    static constexpr size_t kMaxCachedBytes = 16u << 20;
    size_t cached_ = 0;
    std::string out_;  // bytes of the Commit() not written yet, from outAt_
    off_t outAt_ = 0;
};

}  // namespace

Result<std::unique_ptr<Destination>> OpenMbox(const std::string& path, const Options& options)
{
    posix::Result<posix::UniqueFd> opened = posix::OpenAt(AT_FDCWD, path, O_RDWR | O_NOCTTY);
    if (!opened)
        return MboxFailure(opened.Failure());
    posix::UniqueFd fd = opened.TakeValue();
    posix::Result<struct stat> st = posix::StatOf(fd.Get());
    if (!st)
        return MboxFailure(st.Failure());
    if (!S_ISREG(st.Value().st_mode))
        return Failure{"not a directory or mailbox", {}, false};
    if (st.Value().st_uid != ::geteuid())
        return Failure{"belongs to another user", {}, false};
    auto lock = std::make_unique<MboxLock>();
    if (Result<> locked = lock->Take(path, fd.Get(), options.timeout); !locked)
        return locked.TakeFailure();
    st = posix::StatOf(fd.Get());
    if (!st)
        return MboxFailure(st.Failure());
    return std::unique_ptr<Destination>(
        new MboxDestination(std::move(fd), std::move(lock), st.Value().st_size, options));
}

}  // namespace mail::deliver
