#pragma once
// Ownership of one file descriptor: closed when the owner goes away.
//
// Any thread may own one; the descriptor itself is shared with the kernel
// and is as thread-safe as the calls made on it.

#include <posix/Result.h>

#include <utility>

namespace posix {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    [[nodiscard]] int Release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held (its close error is lost: use Close() where
    // it matters) and takes `fd`.
    void Reset(int fd = -1);
    // Closes the descriptor. The error holds the errno of close(): a
    // written file's late write-back errors show up here.
    Result<> Close();

private:
    int fd_ = -1;
};

}  // namespace posix
