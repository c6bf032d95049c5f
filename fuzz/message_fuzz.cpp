// BMessage::Unflatten on arbitrary bytes: the daemon reads frames from any
// process of the user. It must reject or accept without a crash, and what it
// accepts must flatten back to the same bytes.

#include <app/Message.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    BMessage message;
    if (message.Unflatten(data, size) != B_OK) {
        if (!message.IsEmpty())
            std::abort();  // a rejected input leaves an empty message
        return 0;
    }
    std::vector<uint8> again = message.Flatten();
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0)
        std::abort();
    BMessage copy;
    if (copy.Unflatten(again.data(), again.size()) != B_OK || !(copy == message))
        std::abort();
    return 0;
}
