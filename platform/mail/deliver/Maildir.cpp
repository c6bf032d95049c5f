// A Maildir destination: each message becomes a file in new/ under a name
// of the Maildir convention, "<seconds>.M<microseconds>P<pid>Q<n>.<host>".
// On the inbox's file system the inbox file is hard-linked into new/ (its
// bytes are on disk already: the daemon synced them); elsewhere it is
// copied into tmp/, synced and linked into new/ from there. new/ is synced
// before Commit() returns, and the journal names each message's file before
// it is placed.
#include "Journal.h"
#include "Kinds.h"
#include "OwnPath.h"

#include <posix/DirectoryEntries.h>
#include <posix/Files.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mail::deliver {

namespace {

std::atomic<uint64_t> gSequence{0};

Failure Failed(const char* what, int error)
{
    return Failure{std::string(what) + ": " + FailureText(error), {}, error != ENOSPC && error != EDQUOT};
}

// The host name as the convention wants it in a name: '/' and ':' escaped.
std::string HostPart()
{
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        std::strcpy(host, "localhost");
    std::string escaped;
    for (const char* c = host; *c != '\0'; ++c) {
        if (*c == '/')
            escaped += "\\057";
        else if (*c == ':')
            escaped += "\\072";
        else
            escaped += *c;
    }
    return escaped;
}

posix::Result<> CopyInto(int fromDir, const std::string& from, int toDir, const std::string& to)
{
    const posix::UniqueFd in = TRY(posix::OpenToRead(fromDir, from));
    const struct stat st = TRY(posix::StatOf(in.Get()));
    const posix::UniqueFd out = TRY(posix::OpenAt(toDir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    for (off_t at = 0; at < st.st_size;) {
        posix::Result<size_t> sent =
            posix::SendFile(out.Get(), in.Get(), &at, static_cast<size_t>(st.st_size - at));
        if (!sent || sent.Value() == 0) {
            const int error = sent ? EIO : sent.Failure().code;
            (void)posix::UnlinkAt(toDir, to);
            return posix::Error(error);
        }
    }
    if (posix::Result<> synced = posix::Sync(out.Get()); !synced) {
        (void)posix::UnlinkAt(toDir, to);
        return synced;
    }
    return {};
}

class MaildirDestination final : public Destination {
public:
    MaildirDestination(posix::UniqueFd tmp, posix::UniqueFd fresh, posix::UniqueFd cur,
                       const Options& options)
        : tmp_(std::move(tmp)),
          new_(std::move(fresh)),
          cur_(std::move(cur)),
          journal_(options.journalDir, options.journalName),
          noted_(journal_.Load()),
          host_(HostPart())
    {
    }

    Result<> Deliver(const Message& message) override
    {
        const std::string name(message.name);
        if (auto noted = noted_.find(name); noted != noted_.end() && Holds(noted->second))
            return {};  // placed before a kill, its inbox file not yet removed
        queued_.push_back(Queued{message.inboxDir, name, UniqueName()});
        return {};
    }

    Result<> Commit() override
    {
        if (queued_.empty())
            return {};
        std::vector<std::pair<std::string, std::string>> lines;
        for (const Queued& q : queued_)
            lines.emplace_back(q.name, q.unique);
        Result<> noted = journal_.Write(lines);
        for (const Queued& q : queued_)
            noted_[q.name] = q.unique;
        std::vector<Queued> queued = std::move(queued_);
        queued_.clear();
        if (!noted)
            return noted;
        for (const Queued& q : queued) {
            if (Result<> placed = Place(q); !placed)
                return placed;
        }
        if (posix::Result<> synced = posix::Sync(new_.Get()); !synced)
            return Failed("new/", synced.Failure().code);
        return {};
    }

private:
    struct Queued {
        int inboxDir;
        std::string name;
        std::string unique;
    };

    std::string UniqueName() const
    {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
        return std::to_string(us / 1000000) + ".M" + std::to_string(us % 1000000) + "P" +
               std::to_string(::getpid()) + "Q" + std::to_string(++gSequence) + "." + host_;
    }

    Result<> Place(const Queued& q)
    {
        posix::Result<> linked = posix::LinkAt(q.inboxDir, q.name, new_.Get(), q.unique);
        if (linked)
            return {};
        if (const int error = linked.Failure().code; error != EXDEV && error != EPERM && error != EMLINK)
            return Failed("new/", error);
        if (posix::Result<> copied = CopyInto(q.inboxDir, q.name, tmp_.Get(), q.unique); !copied)
            return Failed("tmp/", copied.Failure().code);
        linked = posix::LinkAt(tmp_.Get(), q.unique, new_.Get(), q.unique);
        (void)posix::UnlinkAt(tmp_.Get(), q.unique);
        if (!linked)
            return Failed("new/", linked.Failure().code);
        return {};
    }

    // Whether the Maildir holds the file `unique`: in new/, or in cur/
    // where a reader has moved it (its name then carries ":2,<flags>").
    bool Holds(const std::string& unique) const
    {
        if (posix::ExistsAt(new_.Get(), unique).ValueOr(false))
            return true;
        bool found = false;
        (void)posix::EachEntry(cur_.Get(), [&](std::string_view leaf, unsigned char) {
            found = leaf.substr(0, unique.size()) == unique &&
                    (leaf.size() == unique.size() || leaf[unique.size()] == ':');
            return !found;
        });
        return found;
    }

    posix::UniqueFd tmp_;
    posix::UniqueFd new_;
    posix::UniqueFd cur_;
    Journal journal_;
    std::map<std::string, std::string> noted_;  // inbox name -> its file's name
    std::string host_;
    std::vector<Queued> queued_;
};

}  // namespace

Result<std::unique_ptr<Destination>> OpenMaildir(const std::string& path, const Options& options)
{
    posix::Result<posix::UniqueFd> top = OpenOwnPath(path);
    if (!top)
        return Failure{top.Failure().Message(), {}, true};
    posix::UniqueFd parts[3];
    const char* names[3] = {"tmp", "new", "cur"};
    for (int i = 0; i < 3; ++i) {
        posix::Result<posix::UniqueFd> part = OpenOwnChild(top.Value().Get(), names[i]);
        if (!part)
            return Failure{std::string(names[i]) + "/: " + part.Failure().Message(), {}, true};
        parts[i] = part.TakeValue();
    }
    if (posix::Result<> synced = posix::Sync(top.Value().Get()); !synced)
        return Failed("the Maildir", synced.Failure().code);
    return std::unique_ptr<Destination>(
        new MaildirDestination(std::move(parts[0]), std::move(parts[1]), std::move(parts[2]), options));
}

}  // namespace mail::deliver
