#include <posix/Mapping.h>

#include <cerrno>
#include <utility>
#include <unistd.h>

namespace posix {

Result<Mapping> Mapping::Anonymous(size_t bytes, Use use)
{
    if (bytes == 0)
        return Error(EINVAL);
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (use == Use::Stack ? MAP_STACK : 0);
    void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (data == MAP_FAILED)
        return Error(errno);
    return Mapping(static_cast<char*>(data), bytes);
}

size_t Mapping::PageBytes()
{
    return static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

Mapping::Mapping(Mapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0))
{
}

Mapping& Mapping::operator=(Mapping&& other) noexcept
{
    if (this != &other) {
        Reset();
        data_ = std::exchange(other.data_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

Result<> Mapping::Protect(size_t offset, size_t bytes, int protection)
{
    if (offset > bytes_ || bytes > bytes_ - offset)
        return Error(EINVAL);
    if (::mprotect(data_ + offset, bytes, protection) != 0)
        return Error(errno);
    return {};
}

void Mapping::Reset()
{
    if (data_ != nullptr)
        ::munmap(data_, bytes_);
    data_ = nullptr;
    bytes_ = 0;
}

}  // namespace posix
