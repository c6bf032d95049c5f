#pragma once
// The wire under an LMTP session: the connection (a Unix socket or TCP),
// its replies, each read within a deadline and bounded, and the form a
// message takes on it. Internal to the deliver kit.
//
// A reply is one or more lines "ddd-text" ending with a line "ddd text"
// (RFC 5321 4.2), each ending with CRLF (a bare LF is taken too). One
// thread uses a connection.

#include <posix/Deadline.h>
#include <posix/Result.h>
#include <posix/UniqueFd.h>

#include <string>
#include <string_view>
#include <vector>

namespace mail::deliver::detail {

// RFC 5321 allows 512 octets a reply line; four times that lets a lax
// server pass while one endless line cannot grow our memory.
constexpr size_t kMaxLmtpReplyLineBytes = 2048;
// An LHLO reply lists one extension a line; a server that never ends its
// reply is cut off here.
constexpr size_t kMaxLmtpReplyLines = 100;
// What of a server's refusal goes into a report.
constexpr size_t kMaxReportedReplyBytes = 200;

struct LmtpReply {
    int code = 0;                    // 200..599
    std::vector<std::string> lines;  // the text of each line, after "ddd-" or "ddd "; untrusted
    // The first line's text, control bytes as '?', at most
    // kMaxReportedReplyBytes, for a report.
    std::string Text() const;
};

class LmtpWire {
public:
    // Connects to `where`: a path ("/run/dovecot/lmtp") for a Unix socket,
    // else "host:port" or "[v6-address]:port" for TCP. Fails with our words.
    [[nodiscard]] static posix::Result<LmtpWire> Connect(const std::string& where, posix::Deadline deadline);

    // Sends all of `bytes`, or fails (ETIMEDOUT after the deadline).
    [[nodiscard]] posix::Result<> Send(std::string_view bytes, posix::Deadline deadline);
    // Reads one whole reply. Fails on a timeout, the peer's close, a line
    // over the bound, too many lines, or a line that is not a reply.
    [[nodiscard]] posix::Result<LmtpReply> Read(posix::Deadline deadline);

private:
    explicit LmtpWire(posix::UniqueFd fd) : fd_(std::move(fd)) {}
    [[nodiscard]] posix::Result<std::string> ReadLine(posix::Deadline deadline);

    posix::UniqueFd fd_;
    std::string buffer_;
    size_t start_ = 0;
};

// A message's bytes as LMTP carries them. Inbox files end their lines with
// LF; on the wire every line ends with CRLF (a CRLF already there stays one,
// a bare CR stays as it is). For DATA a line that starts with '.' gets one
// more (RFC 5321 4.5.2) and the end is CRLF "." CRLF, a CRLF first where
// the message does not end with a line end; BDAT carries the bytes as they
// are otherwise, so a message without a final line end keeps that.
class LmtpBody {
public:
    explicit LmtpBody(bool dotStuffing) : stuffing_(dotStuffing) {}

    // Appends the wire form of the next piece of the message to `out`.
    void Encode(std::string_view piece, std::string* out);
    // Appends DATA's end ("\r\n" where needed, then ".\r\n") to `out`.
    void FinishData(std::string* out) const;

private:
    bool stuffing_;
    bool lineStart_ = true;
    bool afterCr_ = false;
};

}  // namespace mail::deliver::detail
