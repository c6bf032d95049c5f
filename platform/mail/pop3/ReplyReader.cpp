#include "ReplyReader.h"

#include <algorithm>

namespace mail::pop3 {

namespace {

ReadError FromIo(IoError error)
{
    switch (error) {
    case IoError::Closed: return ReadError::Closed;
    case IoError::TimedOut: return ReadError::TimedOut;
    case IoError::TooSlow: return ReadError::TooSlow;
    case IoError::Cancelled: return ReadError::Cancelled;
    case IoError::Failed: break;
    }
    return ReadError::Failed;
}

// Only a bracket that opens the text counts: "[in-use] busy" gives "IN-USE", while an unclosed
// "[in-use" gives no code. Upper-casing touches ASCII letters alone, so the locale plays no part.
std::string ResponseCode(const std::string& text)
{
    if (text.empty() || text[0] != '[')
        return {};
    size_t close = text.find(']');
    if (close == std::string::npos)
        return {};
    std::string code = text.substr(1, close - 1);
    for (char& c : code)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return code;
}

}  // namespace

posix::Result<Reply, ReadError> ParseReply(const std::string& line)
{
    Reply reply;
    size_t skip = 0;
    if (line.compare(0, 3, "+OK") == 0) {
        reply.ok = true;
        skip = 3;
    } else if (line.compare(0, 4, "-ERR") == 0) {
        reply.ok = false;
        skip = 4;
    } else {
        return ReadError::Malformed;
    }
    if (line.size() > skip && line[skip] != ' ')
        return ReadError::Malformed;  // "+OKAY" is not a status
    reply.text = line.size() > skip ? line.substr(skip + 1) : std::string();
    reply.code = ResponseCode(reply.text);
    return reply;
}

ReadResult ReplyReader::FillMore()
{
    IoResult filled = source_.Fill();
    if (!filled)
        return FromIo(filled.Failure());
    return {};
}

ReadResult ReplyReader::ReadLine(std::string* line, size_t maxBytes)
{
    size_t scanned = 0;
    for (;;) {
        InputBuffer& in = source_.In();
        const char* start = in.Start();
        const char* nl = static_cast<const char*>(std::memchr(start + scanned, '\n', in.Size() - scanned));
        if (nl) {
            size_t length = static_cast<size_t>(nl - start);
            if (length > maxBytes)
                return ReadError::TooLong;
            size_t content = length > 0 && start[length - 1] == '\r' ? length - 1 : length;
            line->assign(start, content);
            in.Consume(length + 1);
            return {};
        }
        scanned = in.Size();
        if (scanned > maxBytes)
            return ReadError::TooLong;
        TRY(FillMore());
    }
}

ReadResult ReplyReader::ReadReply(Reply* reply)
{
    std::string line;
    TRY(ReadLine(&line));
    *reply = TRY(ParseReply(line));
    return {};
}

ReadResult ReplyReader::ReadListLine(std::string* line, bool* end)
{
    TRY(ReadLine(line));
    *end = *line == ".";
    if (!*end && !line->empty() && (*line)[0] == '.')
        line->erase(0, 1);
    return {};
}

bool ReplyReader::DecodeBuffered(size_t* decoded)
{
    // Decoding only ever shrinks the bytes (CRLF -> LF, ".." -> "."), so it
    // runs in place: `out` trails `p` inside the buffer.
    InputBuffer& in = source_.In();
    char* const first = in.Data() + in.Begin();
    char* p = first;
    char* const end = in.Data() + in.End();
    char* out = first;
    bool done = false;
    while (p < end) {
        if (atLineStart_ && *p == '.') {
            // ".\r\n" (or a lax ".\n") ends the body; any other leading dot
            // is stuffing. Wait for enough bytes to tell them apart.
            if (end - p < 2 || (p[1] == '\r' && end - p < 3))
                break;
            // The terminator is consumed but not decoded: "a\r\n..b\r\n.\r\n" takes 11 bytes and
            // yields the 5 of "a\n.b\n".
            if (p[1] == '\n' || (p[1] == '\r' && p[2] == '\n')) {
                p += p[1] == '\n' ? 2 : 3;
                done = true;
                break;
            }
            ++p;
        }
        atLineStart_ = false;
        char* nl = static_cast<char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        char* stop = nl ? nl : end;
        // A CR is dropped only before LF; at the buffer's end it waits for
        // the next byte to tell.
        if (stop > p && stop[-1] == '\r')
            --stop;
        if (out != p)
            std::memmove(out, p, static_cast<size_t>(stop - p));
        out += stop - p;
        // A held CR stays unconsumed: "ab\r" yields two bytes and leaves the CR for the next pass.
        if (!nl) {
            p = stop;
            break;
        }
        *out++ = '\n';
        p = nl + 1;
        atLineStart_ = true;
    }
    *decoded = static_cast<size_t>(out - first);
    in.Consume(static_cast<size_t>(p - first));
    return done;
}

ReadResult ReplyReader::ReadBody(BodyConsumer& consumer, int64_t* bytes)
{
    atLineStart_ = true;
    *bytes = 0;
    for (;;) {
        // The decoded bytes sit where the consumed ones were; hand them over
        // before the next fill may move the buffer.
        const char* chunk = source_.In().Start();
        size_t decoded = 0;
        bool done = DecodeBuffered(&decoded);
        if (decoded > 0) {
            *bytes += static_cast<int64_t>(decoded);
            if (*bytes > kMaxMessageBytes)
                return ReadError::TooLong;
            if (!consumer.Chunk(chunk, decoded))
                return ReadError::SinkFailed;
        }
        if (done)
            return {};
        TRY(FillMore());
    }
}

const char* ReadErrorName(ReadError error)
{
    switch (error) {
    case ReadError::Closed: return "connection closed";
    case ReadError::TimedOut: return "timed out";
    case ReadError::Failed: return "transport error";
    case ReadError::TooLong: return "reply too long";
    case ReadError::Malformed: return "malformed reply";
    case ReadError::SinkFailed: return "delivery failed";
    case ReadError::TooSlow: return "the server is too slow";
    case ReadError::Cancelled: return "cancelled";
    }
    return "unknown";
}

}  // namespace mail::pop3
