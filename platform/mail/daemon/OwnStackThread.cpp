#include "OwnStackThread.h"

#include <cerrno>
#include <system_error>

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
    const size_t page = posix::Mapping::PageBytes();
    const size_t stack = (StackBytes() + page - 1) / page * page;
    posix::Result<posix::Mapping> mapping =
        posix::Mapping::Anonymous(stack + page, posix::Mapping::Use::Stack);
    if (!mapping)
        Fail(mapping.Failure().code, "a thread's stack");
    // One page below the stack stays inaccessible: an overflow faults.
    if (posix::Result<> guarded = mapping.Value().Protect(0, page, PROT_NONE); !guarded)
        Fail(guarded.Failure().code, "a thread's guard page");
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstack(&attr, mapping.Value().Data() + page, stack);
    body_ = std::move(body);
    const int error = ::pthread_create(&thread_, &attr, &OwnStackThread::Run, this);
    ::pthread_attr_destroy(&attr);
    if (error != 0)
        Fail(error, "a thread");
    mapping_ = mapping.TakeValue();
    started_ = true;
}

void OwnStackThread::Join() noexcept
{
    if (!started_)
        return;
    started_ = false;
    (void)::pthread_join(thread_, nullptr);
    // Unmapped, not reused: the pages go back to the kernel unread.
    mapping_.Reset();
}

void* OwnStackThread::Run(void* self)
{
    static_cast<OwnStackThread*>(self)->body_();
    return nullptr;
}

}  // namespace mail::daemon
