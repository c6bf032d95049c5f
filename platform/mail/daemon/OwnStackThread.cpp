#include "OwnStackThread.h"

#include <cerrno>
#include <sys/mman.h>
#include <system_error>
#include <unistd.h>

namespace mail::daemon {

namespace {

// As large as the C library's threads get by default (the stack limit),
// so a check runs as deep as it did on a std::thread.
constexpr size_t kFallbackStackBytes = 8u << 20;

size_t StackBytes()
{
    pthread_attr_t attr;
    size_t bytes = 0;
    if (::pthread_getattr_default_np(&attr) == 0) {
        (void)::pthread_attr_getstacksize(&attr, &bytes);
        ::pthread_attr_destroy(&attr);
    }
    return bytes >= static_cast<size_t>(PTHREAD_STACK_MIN) ? bytes : kFallbackStackBytes;
}

[[noreturn]] void Fail(int error, const char* what)
{
    throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

void OwnStackThread::Start(std::function<void()> body)
{
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t stack = (StackBytes() + page - 1) / page * page;
    // One page below the stack stays inaccessible: an overflow faults.
    void* mapping =
        ::mmap(nullptr, stack + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED)
        Fail(errno, "a thread's stack");
    if (::mprotect(mapping, page, PROT_NONE) != 0) {
        const int error = errno;
        ::munmap(mapping, stack + page);
        Fail(error, "a thread's guard page");
    }
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstack(&attr, static_cast<char*>(mapping) + page, stack);
    body_ = std::move(body);
    const int error = ::pthread_create(&thread_, &attr, &OwnStackThread::Run, this);
    ::pthread_attr_destroy(&attr);
    if (error != 0) {
        ::munmap(mapping, stack + page);
        Fail(error, "a thread");
    }
    mapping_ = mapping;
    mappingBytes_ = stack + page;
    started_ = true;
}

void OwnStackThread::Join() noexcept
{
    if (!started_)
        return;
    started_ = false;
    (void)::pthread_join(thread_, nullptr);
    // Unmapped, not reused: the pages go back to the kernel unread.
    ::munmap(mapping_, mappingBytes_);
    mapping_ = nullptr;
}

void* OwnStackThread::Run(void* self)
{
    static_cast<OwnStackThread*>(self)->body_();
    return nullptr;
}

}  // namespace mail::daemon
