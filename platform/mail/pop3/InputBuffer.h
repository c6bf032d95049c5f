#pragma once
// The receive buffer that the reply reader parses in place, and the source
// that fills it (a socket, a TLS stream, or memory in tests and the fuzzer).

#include <posix/Result.h>

#include <cstddef>
#include <cstring>
#include <memory>

namespace mail::pop3 {

// Why a read or write got no further. TooSlow: the fetch's overall bound
// passed; Cancelled: a cancel watch fired.
enum class IoError { Closed, TimedOut, Failed, TooSlow, Cancelled };
using IoResult = posix::Result<void, IoError>;

// A fixed buffer: bytes in [begin, end) are received and not yet consumed.
class InputBuffer {
public:
    explicit InputBuffer(size_t capacity) : data_(new char[capacity]), capacity_(capacity) {}

    char* Data() { return data_.get(); }
    size_t Begin() const { return begin_; }
    size_t End() const { return end_; }
    size_t Size() const { return end_ - begin_; }
    const char* Start() const { return data_.get() + begin_; }
    void Consume(size_t bytes) { begin_ += bytes; }
    void Clear() { begin_ = end_ = 0; }

    // Room to receive into at the end, moving unconsumed bytes to the front
    // when that makes more room. Zero when the buffer is full of unconsumed
    // bytes (a caller's limit must have stopped before that).
    size_t MakeRoom()
    {
        if (begin_ == end_) {
            begin_ = end_ = 0;
        } else if (begin_ > 0 && capacity_ - end_ < capacity_ / 2) {
            std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        return capacity_ - end_;
    }
    char* Tail() { return data_.get() + end_; }
    void Received(size_t bytes) { end_ += bytes; }

private:
    std::unique_ptr<char[]> data_;
    size_t capacity_;
    size_t begin_ = 0;
    size_t end_ = 0;
};

class Source {
public:
    virtual ~Source() = default;
    virtual InputBuffer& In() = 0;
    // Receives at least one more byte into In(), waiting up to the source's
    // own deadline. Fails with Closed at end of stream, TimedOut, Failed,
    // TooSlow or Cancelled.
    virtual IoResult Fill() = 0;
};

}  // namespace mail::pop3
