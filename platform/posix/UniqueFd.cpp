#include <posix/UniqueFd.h>

#include <cerrno>
#include <unistd.h>

namespace posix {

void UniqueFd::Reset(int fd)
{
    if (fd_ >= 0 && fd_ != fd)
        ::close(fd_);
    fd_ = fd;
}

int UniqueFd::Close()
{
    if (fd_ < 0)
        return 0;
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
}

}  // namespace posix
