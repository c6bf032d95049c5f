/*
 * Turns a message into wire form piece by piece, with line state kept between calls, so FinishData
 * comes after the last Encode.
 */
#include "LmtpBody.h"

namespace mail::deliver::detail {

void LmtpBody::Encode(std::string_view piece, std::string* out)
{
    out->reserve(out->size() + piece.size() + piece.size() / 32 + 4);
    for (const char c : piece) {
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
    // An empty message gets just ".\r\n", as lineStart_ begins true.
    if (!lineStart_)
        out->append("\r\n");
    out->append(".\r\n");
}

}  // namespace mail::deliver::detail
