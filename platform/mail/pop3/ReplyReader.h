#pragma once
// Parses POP3 replies from a Source: status lines, multi-line listings and
// message bodies. Everything a server sends is untrusted: each kind of reply
// has a named limit, and a body is streamed in chunks, never held whole.
//
// Not thread-safe; one session owns its reader.

#include "InputBuffer.h"

#include <cstdint>
#include <string>

namespace mail::pop3 {

// RFC 2449 caps a reply line at 512 octets; four times that leaves room for
// lax servers while a hostile one cannot grow our memory with one line.
constexpr size_t kMaxReplyLineBytes = 2048;
// No real message comes near this; a server that streams without end must
// not fill the sink's disk.
constexpr int64_t kMaxMessageBytes = int64_t{1} << 30;

// Why a reply could not be read.
enum class ReadError {
    Closed,      // the peer ended the stream
    TimedOut,    // a read waited past its deadline
    Failed,      // a transport error (reset, TLS error)
    TooLong,     // a line or message beyond its limit
    Malformed,   // neither "+OK" nor "-ERR", or bytes a reply may not hold
    SinkFailed,  // the body's consumer refused a chunk
    TooSlow,     // the fetch's overall bound passed
    Cancelled,   // the fetch was cancelled
};
using ReadResult = posix::Result<void, ReadError>;

struct Reply {
    bool ok = false;
    std::string text;  // after "+OK " or "-ERR ", without the line end
    // The RFC 2449 response code of the text, upper-cased, without brackets
    // ("IN-USE", "SYS/TEMP"); empty when there is none.
    std::string code;
};

// Receives a message body as it is decoded: line ends are LF, leading dots
// un-stuffed. Returning false stops the read with SinkFailed.
class BodyConsumer {
public:
    virtual ~BodyConsumer() = default;
    [[nodiscard]] virtual bool Chunk(const char* data, size_t length) = 0;
};

class ReplyReader {
public:
    explicit ReplyReader(Source& source) : source_(source) {}

    // Each read fails with the source's IoError as its ReadError, or with
    // its own TooLong, Malformed or SinkFailed.
    // One line, without its CRLF (a bare LF ends a line too).
    ReadResult ReadLine(std::string* line, size_t maxBytes = kMaxReplyLineBytes);
    // A status line: "+OK[ text]" or "-ERR[ text]"; Malformed otherwise.
    ReadResult ReadReply(Reply* reply);
    // One line of a multi-line listing (CAPA, UIDL, LIST), un-stuffed;
    // *end is set instead at the terminating ".".
    ReadResult ReadListLine(std::string* line, bool* end);
    // A message body up to and without its terminating ".", in chunks of at
    // most one buffer. *bytes counts the decoded bytes handed over.
    ReadResult ReadBody(BodyConsumer& consumer, int64_t* bytes);

private:
    ReadResult FillMore();
    // Decodes what the buffer holds in place; true once the terminator was seen.
    bool DecodeBuffered(size_t* decoded);

    Source& source_;
    bool atLineStart_ = true;
};

// Splits a status line into a Reply; fails (Malformed) when it is neither
// +OK nor -ERR.
[[nodiscard]] posix::Result<Reply, ReadError> ParseReply(const std::string& line);

// Our words for a read that failed, for a log.
const char* ReadErrorName(ReadError error);

}  // namespace mail::pop3
