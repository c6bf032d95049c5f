#pragma once
// A thread on a stack of its own that is unmapped once the thread is
// joined, so nothing its calls left there outlives it.
//
// The C library keeps the stacks of joined threads for the next ones, and
// what a check's calls left below the stack pointer (a token in a buffer,
// in registers a callee saved, in a sanitizer's spill) stays there until a
// later thread happens to write over it. A client thread of the daemon
// handles passwords and tokens, so its stack goes back to the kernel with
// it: no byte of it is readable afterwards.
//
// Start once, then Join once from another thread; the destructor joins a
// thread that was started and not joined. Not thread-safe itself.

#include <posix/Mapping.h>

#include <cstddef>
#include <functional>
#include <pthread.h>

namespace mail::daemon {

class OwnStackThread {
public:
    OwnStackThread() = default;
    OwnStackThread(const OwnStackThread&) = delete;
    OwnStackThread& operator=(const OwnStackThread&) = delete;
    ~OwnStackThread() { Join(); }

    // Runs `body` on a new thread; throws std::system_error when no stack
    // or thread can be had, as std::thread does.
    void Start(std::function<void()> body);
    void Join() noexcept;

private:
    static void* Run(void* self);

    std::function<void()> body_;
    pthread_t thread_{};
    bool started_ = false;
    posix::Mapping mapping_;
};

}  // namespace mail::daemon
