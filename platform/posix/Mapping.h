#pragma once
// Memory straight from the kernel: an anonymous private mapping that its
// owner unmaps when it goes, so the pages go back unread rather than to
// the allocator for the next user (a thread's stack that held secrets).
//
// Move-only; one owner at a time, any thread.

#include <posix/Result.h>

#include <cstddef>
#include <sys/mman.h>

namespace posix {

class Mapping {
public:
    // What the memory is for: a thread's stack gets MAP_STACK.
    enum class Use { Data, Stack };

    // `bytes` (rounded up to whole pages by the kernel) of zeroed memory
    // that we may read and write; EINVAL for 0 bytes.
    static Result<Mapping> Anonymous(size_t bytes, Use use = Use::Data);
    // The size of a page, the unit of Protect().
    static size_t PageBytes();

    Mapping() = default;
    Mapping(Mapping&& other) noexcept;
    Mapping& operator=(Mapping&& other) noexcept;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() { Reset(); }

    // mprotect() of `bytes` from `offset` (a multiple of PageBytes()) to
    // `protection` (PROT_NONE for a guard page, PROT_READ | PROT_WRITE...);
    // EINVAL for a range outside the mapping.
    Result<> Protect(size_t offset, size_t bytes, int protection);

    char* Data() const { return data_; }
    size_t Size() const { return bytes_; }
    bool Valid() const { return data_ != nullptr; }
    // Unmaps the memory now.
    void Reset();

private:
    Mapping(char* data, size_t bytes) : data_(data), bytes_(bytes) {}

    char* data_ = nullptr;
    size_t bytes_ = 0;
};

}  // namespace posix
