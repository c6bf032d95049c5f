#include "Kinds.h"
#include "OwnPath.h"

#include <storage/CrossDeviceMove.h>

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace mail::deliver {

namespace {

class DirectoryDestination final : public Destination {
public:
    explicit DirectoryDestination(posix::UniqueFd dir) : dir_(std::move(dir)) {}

    Result<> Deliver(const Message& message) override
    {
        const std::string name(message.name);
        if (::renameat(message.inboxDir, name.c_str(), dir_.Get(), name.c_str()) == 0) {
            dirty_ = true;
            return {};
        }
        if (errno != EXDEV)
            return Failure{FailureText(errno), {}, true};
        // The copy is synced, named and its directory synced before the
        // inbox file goes.
        const std::string source = "/proc/self/fd/" + std::to_string(message.inboxDir) + "/" + name;
        if (posix::Result<> moved = storage::MoveAcrossDevices(source, dir_.Get(), name, true); !moved)
            return Failure{FailureText(moved.Failure().code), {}, true};
        return {};
    }

    Result<> Commit() override
    {
        if (dirty_ && ::fsync(dir_.Get()) != 0)
            return Failure{FailureText(errno), {}, true};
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
