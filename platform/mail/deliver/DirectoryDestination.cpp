/*
 * Moves each message file into an open directory under its own name, by a rename where possible
 * and by a copy across file systems. Renames only mark the directory dirty, and Commit() then
 * makes all of them durable with one sync.
 */
#include "Kinds.h"
#include "OwnPath.h"

#include <posix/Files.h>
#include <storage/CrossDeviceMove.h>

#include <cerrno>

namespace mail::deliver {

namespace {

class DirectoryDestination final : public Destination {
public:
    explicit DirectoryDestination(posix::UniqueFd dir) : dir_(std::move(dir)) {}

    Result<> Deliver(const Message& message) override
    {
        const std::string name(message.name);
        posix::Result<> renamed = posix::RenameAt(message.inboxDir, name, dir_.Get(), name);
        if (renamed) {
            dirty_ = true;
            return {};
        }
        if (renamed.Failure().code != EXDEV)
            return Failure{FailureText(renamed.Failure().code), {}, true};
        // The copy is synced, named and its directory synced before the
        // inbox file goes.
        const std::string source = "/proc/self/fd/" + std::to_string(message.inboxDir) + "/" + name;
        if (posix::Result<> moved = storage::MoveAcrossDevices(source, dir_.Get(), name, true); !moved)
            return Failure{FailureText(moved.Failure().code), {}, true};
        // dirty_ is left alone, as this move needs no later sync.
        return {};
    }

    Result<> Commit() override
    {
        if (dirty_) {
            if (posix::Result<> synced = posix::Sync(dir_.Get()); !synced)
                return Failure{FailureText(synced.Failure().code), {}, true};
        }
        // Reached only after a good sync, so a failed Commit() is tried again by the next.
        dirty_ = false;
        return {};
    }

    bool TakesFile() const override { return true; }

private:
    posix::UniqueFd dir_;
    bool dirty_ = false;
};

}  // namespace

std::unique_ptr<Destination> OpenDirectory(posix::UniqueFd dir)
{
    return std::make_unique<DirectoryDestination>(std::move(dir));
}

}  // namespace mail::deliver
