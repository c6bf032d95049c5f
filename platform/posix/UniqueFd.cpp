/*
 * Closes the owned descriptor, dropping the close error in Reset() and reporting it in Close().
 */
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

Result<> UniqueFd::Close()
{
    // The field is emptied before the result is known, so after a failed close the destructor does
    // not close that number again.
    if (fd_ < 0 || ::close(std::exchange(fd_, -1)) == 0)
        return {};
    return LastError();
}

}  // namespace posix
