/*
 * Opens a stream connection to an LMTP server, sends bytes over it, and parses what comes back
 * into replies. Connect picks a Unix socket or TCP and hands the descriptor to the LmtpWire it
 * returns. Read builds a reply from ReadLine, which keeps bytes received past a line in buffer_
 * for the next call. Encode and FinishData make the message bytes and do no I/O themselves: a
 * caller passes their output to Send.
 */
#include "LmtpWire.h"

#include <posix/Io.h>
#include <posix/Socket.h>

#include <cerrno>
#include <netdb.h>

namespace mail::deliver::detail {

namespace {

constexpr size_t kReadChunkBytes = 16 * 1024;

// Our words for a connect that failed.
posix::Error NotConnected(const posix::Error& failed)
{
    if (failed.code == ETIMEDOUT)
        return posix::Error(ETIMEDOUT, "cannot connect: no answer in time");
    return posix::Explained(failed, "cannot connect");
}

posix::Result<posix::UniqueFd> ConnectTo(int family, const sockaddr* address, socklen_t length,
                                         posix::Deadline deadline)
{
    posix::Result<posix::UniqueFd> fd = posix::StreamSocket(family);
    if (!fd)
        return posix::Explained(fd.Failure(), "cannot make a socket");
    if (posix::Result<> connected = posix::Connect(fd.Value().Get(), address, length, deadline); !connected)
        return NotConnected(connected.Failure());
    return fd;
}

posix::Result<posix::UniqueFd> ConnectUnix(const std::string& path, posix::Deadline deadline)
{
    posix::Result<sockaddr_un> address = posix::UnixAddress(path);
    if (!address)
        return posix::Error(ENAMETOOLONG, "the socket path is too long");
    return ConnectTo(AF_UNIX, reinterpret_cast<const sockaddr*>(&address.Value()), sizeof(sockaddr_un),
                     deadline);
}

posix::Result<posix::UniqueFd> ConnectTcp(const std::string& where, posix::Deadline deadline)
{
    // The last colon splits off the port, so "[::1]:24" gives host "[::1]" and port "24"; the
    // brackets come off below because getaddrinfo takes the bare address.
    const size_t colon = where.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == where.size())
        return posix::Error(EINVAL, "an LMTP address is a socket path or host:port");
    std::string host = where.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    // The port must be a number; a service name fails to resolve.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int code = getaddrinfo(host.c_str(), where.c_str() + colon + 1, &hints, &found); code != 0)
        return posix::Error(EHOSTUNREACH, "cannot resolve the LMTP host: " + std::string(gai_strerror(code)));
    // Holds the outcome of the latest attempt: the first connection made, or the last address's
    // failure. All attempts share one deadline.
    posix::Result<posix::UniqueFd> last = posix::Error(EHOSTUNREACH, "cannot connect");
    for (addrinfo* a = found; a; a = a->ai_next) {
        last = ConnectTo(a->ai_family, a->ai_addr, a->ai_addrlen, deadline);
        if (last)
            break;
    }
    freeaddrinfo(found);
    return last;
}

// The first digit bounds the code to 200..599, and the length check comes first so that short
// lines are not indexed past their end.
bool Digits3(std::string_view s)
{
    return s.size() >= 3 && s[0] >= '2' && s[0] <= '5' && s[1] >= '0' && s[1] <= '9' && s[2] >= '0' &&
           s[2] <= '9';
}

}  // namespace

std::string LmtpReply::Text() const
{
    std::string text = lines.empty() ? std::string() : lines.front().substr(0, kMaxReportedReplyBytes);
    // The cast keeps bytes from 0x80 up out of the control range where char is signed, so UTF-8
    // text passes unchanged.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < ' ' || c == 0x7f)
            c = '?';
    return text;
}

posix::Result<LmtpWire> LmtpWire::Connect(const std::string& where, posix::Deadline deadline)
{
    posix::Result<posix::UniqueFd> fd =
        !where.empty() && where[0] == '/' ? ConnectUnix(where, deadline) : ConnectTcp(where, deadline);
    if (!fd)
        return fd.TakeFailure();
    return LmtpWire(fd.TakeValue());
}

posix::Result<> LmtpWire::Send(std::string_view bytes, posix::Deadline deadline)
{
    return posix::WriteAll(fd_.Get(), bytes, deadline);
}

posix::Result<std::string> LmtpWire::ReadLine(posix::Deadline deadline)
{
    for (;;) {
        const size_t end = buffer_.find('\n', start_);
        // The bound counts a trailing CR but not the LF. A longer line falls through to the size
        // check below, which then must fail.
        if (end != std::string::npos && end - start_ <= kMaxLmtpReplyLineBytes) {
            std::string line = buffer_.substr(start_, end - start_);
            start_ = end + 1;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return line;
        }
        if (buffer_.size() - start_ > kMaxLmtpReplyLineBytes)
            return posix::Error(EMSGSIZE, "the LMTP server sent a reply line too long");
        // Consumed lines are dropped only when more input is needed, so several replies received
        // together are taken without moving the buffer each time.
        if (start_ > 0) {
            buffer_.erase(0, start_);
            start_ = 0;
        }
        const posix::WaitResult ready = posix::WaitFor(fd_.Get(), POLLIN, deadline);
        if (ready == posix::WaitResult::TimedOut)
            return posix::Error(ETIMEDOUT, "the LMTP server did not answer in time");
        char chunk[kReadChunkBytes];
        posix::Result<size_t> got = posix::Receive(fd_.Get(), chunk);
        // Readiness can prove false; the wait starts again under the same deadline.
        if (!got && got.Failure().code == EAGAIN)
            continue;
        if (!got)
            return posix::Explained(got.Failure(), "cannot read from the LMTP server");
        if (got.Value() == 0)
            return posix::Error(ECONNRESET, "the LMTP server closed the connection");
        buffer_.append(chunk, got.Value());
    }
}

posix::Result<LmtpReply> LmtpWire::Read(posix::Deadline deadline)
{
    LmtpReply reply;
    for (;;) {
        posix::Result<std::string> line = ReadLine(deadline);
        if (!line)
            return line.TakeFailure();
        const std::string& text = line.Value();
        // "250-SIZE" announces another line, while "250 OK" or a bare "250" ends the reply.
        const bool more = text.size() > 3 && text[3] == '-';
        if (!Digits3(text) || (text.size() > 3 && text[3] != ' ' && !more))
            return posix::Error(EPROTO, "the LMTP server sent something that is not a reply");
        // Digits3 has passed, so stoi cannot throw here.
        const int code = std::stoi(text.substr(0, 3));
        if (!reply.lines.empty() && code != reply.code)
            return posix::Error(EPROTO, "the LMTP server changed the code within a reply");
        reply.code = code;
        reply.lines.push_back(text.size() > 4 ? text.substr(4) : std::string());
        if (!more)
            return reply;
        // Checked only when another line is due, so a reply whose line number kMaxLmtpReplyLines
        // is its last still succeeds.
        if (reply.lines.size() >= kMaxLmtpReplyLines)
            return posix::Error(EMSGSIZE, "the LMTP server sent a reply too long");
    }
}

void LmtpBody::Encode(std::string_view piece, std::string* out)
{
    // Leaves room for about one added byte in 32; text with shorter lines just makes the string
    // grow.
    out->reserve(out->size() + piece.size() + piece.size() / 32 + 4);
    for (const char c : piece) {
        // afterCr_ outlives the call, so "a\r" followed by "\nb" in the next piece still gives one
        // CRLF, not "\r\r\n".
        if (c == '\n' && !afterCr_)
            *out += '\r';
        else if (c == '.' && lineStart_ && stuffing_)
            *out += '.';
        *out += c;
        lineStart_ = c == '\n';
        afterCr_ = c == '\r';
    }
}

void LmtpBody::FinishData(std::string* out) const
{
    // The dot must stand alone on its line to end DATA: "hi" ends as "hi\r\n.\r\n", while "hi\n"
    // has its CRLF from Encode already.
    if (!lineStart_)
        out->append("\r\n");
    out->append(".\r\n");
}

}  // namespace mail::deliver::detail
