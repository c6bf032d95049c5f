// Feeds arbitrary server output, in pieces whose sizes come from the input
// too, through every reply kind the POP3 reader parses.
#include <mail/pop3/ReplyReader.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

using mail::pop3::InputBuffer;
using mail::pop3::IoError;
using mail::pop3::IoResult;

// Plays the server: each Fill() delivers the next piece of the input. The bytes are not copied, so
// data must outlive the source.
class FuzzSource final : public mail::pop3::Source {
public:
    FuzzSource(const uint8_t* data, size_t size, size_t chunk) : data_(data), size_(size), chunk_(chunk) {}
    InputBuffer& In() override { return in_; }
    IoResult Fill() override
    {
        // With a chunk of 10 and enough room, 25 bytes arrive as 10, 10 and 5.
        size_t n = std::min({chunk_, size_ - offset_, in_.MakeRoom()});
        // chunk_ is at least 1, so zero means either that the input is used up or that the buffer
        // has no room left.
        if (n == 0)
            return offset_ == size_ ? IoError::Closed : IoError::Failed;
        std::memcpy(in_.Tail(), data_ + offset_, n);
        in_.Received(n);
        offset_ += n;
        return {};
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t chunk_;
    size_t offset_ = 0;
    InputBuffer in_{8 * 1024};
};

class Collect final : public mail::pop3::BodyConsumer {
public:
    bool Chunk(const char* data, size_t length) override
    {
        bytes.append(data, length);
        return true;
    }
    std::string bytes;
};

// The plain line-by-line reading of a dot-stuffed body, to compare with the
// reader's in-place decoding. False when the input holds no terminator.
bool ReferenceBody(const std::string& wire, std::string* body)
{
    size_t start = 0;
    for (;;) {
        size_t nl = wire.find('\n', start);
        if (nl == std::string::npos)
            return false;
        std::string line = wire.substr(start, nl - start);
        start = nl + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Tested before the dot is removed, or the terminator would pass for an empty line. "..a",
        // CRLF, ".", CRLF gives ".a" and LF.
        if (line == ".")
            return true;
        if (!line.empty() && line[0] == '.')
            line.erase(0, 1);
        *body += line + "\n";
    }
}

void CompareBody(const uint8_t* data, size_t size, size_t chunk)
{
    FuzzSource source(data, size, chunk);
    mail::pop3::ReplyReader reader(source);
    Collect collect;
    int64_t bytes = 0;
    const bool read = reader.ReadBody(collect, &bytes).Ok();
    std::string expected;
    bool terminated = ReferenceBody(std::string(reinterpret_cast<const char*>(data), size), &expected);
    if (terminated != read)
        __builtin_trap();
    // Contents are compared only for a complete body; after a failed read the collected part may
    // be incomplete.
    if (terminated && (collect.bytes != expected || static_cast<size_t>(bytes) != expected.size()))
        __builtin_trap();
}

// Takes the reply kinds in turn from one reader, so each starts where the last one stopped, with
// whatever is still buffered. The first failure ends the run, and 64 rounds bound it.
void ReadMixed(const uint8_t* data, size_t size, size_t chunk)
{
    FuzzSource source(data, size, chunk);
    mail::pop3::ReplyReader reader(source);
    for (int step = 0; step < 64; ++step) {
        mail::pop3::Reply reply;
        if (!reader.ReadReply(&reply))
            return;
        if (reply.code.size() > reply.text.size())
            __builtin_trap();
        std::string line;
        bool end = false;
        if (!reader.ReadListLine(&line, &end))
            return;
        Collect collect;
        int64_t bytes = 0;
        if (!reader.ReadBody(collect, &bytes))
            return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The lowest bit picks the test, the others the piece size from 1 to 64. A first byte of 11
    // gives pieces of 6 and CompareBody; 128 gives 1 and ReadMixed.
    size_t chunk = 1 + (data[0] >> 1) % 64;
    if (data[0] & 1)
        CompareBody(data + 1, size - 1, chunk);
    else
        ReadMixed(data + 1, size - 1, chunk);
    return 0;
}
