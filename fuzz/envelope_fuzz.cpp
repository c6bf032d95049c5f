// EnvelopeSender on arbitrary message bytes: the header comes from any mail
// server, and the address it yields goes into MAIL FROM and a command line.
// It must never crash, never run past its bound, and never hold a byte that
// could end or split either.

#include <mail/deliver/Destination.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int fd = memfd_create("message", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();
    const std::string sender = mail::deliver::EnvelopeSender(fd);
    if (sender.size() > mail::deliver::kMaxSenderBytes)
        std::abort();
    for (unsigned char c : sender)
        if (c <= ' ' || c == 0x7f || c == '<' || c == '>')
            std::abort();
    return 0;
}
