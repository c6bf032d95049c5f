#pragma once
// A message's bytes as LMTP carries them. Internal to the deliver kit.
//
// Inbox files end their lines with LF; on the wire every line ends with
// CRLF (a CRLF already there stays one, a bare CR stays as it is). For DATA
// a line that starts with '.' gets one more (RFC 5321 4.5.2) and the end is
// CRLF "." CRLF, a CRLF first where the message does not end with a line
// end; BDAT carries the bytes as they are otherwise, so a message without a
// final line end keeps that.

#include <string>
#include <string_view>

namespace mail::deliver::detail {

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
