/*
 * Turns bytes into base64 or hex text and reads base64 back, working on 24-bit groups: three bytes
 * in, four characters out, and the reverse. Both base64 encoders share one template and differ
 * only in the string type they append to, while both decoders look characters up through the same
 * function. The padded decoder accepts just the spelling the encoders produce; the unpadded one
 * collects bits and takes any length. No state outlives a call.
 */
#include "Base64.h"

#include <cerrno>
#include <cstdint>
#include <string.h>

namespace mail::pop3 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of `c` in base64's alphabet, or in base64url's with `url`
// ('-' and '_' for '+' and '/'); -1 outside it.
int Value(char c, bool url = false)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    // With `url` set, '+' and '/' themselves are outside the alphabet, so the two spellings never
    // mix in one text.
    if (c == (url ? '-' : '+'))
        return 62;
    if (c == (url ? '_' : '/'))
        return 63;
    // '=' ends up here too, so padding is refused wherever a caller has not already accounted for
    // it.
    return -1;
}

// Out is a std::string or a Secret: both append chars.
template <typename Text, typename Put>
void Encode(std::string_view bytes, Text* text, Put put)
{
    char quad[4];
    auto flush = [&] { put(text, std::string_view(quad, 4)); };
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts matter where char is signed: a byte of 0x80 or more would otherwise spread
        // ones over its neighbours. "Man" gives 0x4d616e, hence "TWFu".
        uint32_t n = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                     static_cast<uint8_t>(bytes[i + 2]);
        quad[0] = kAlphabet[n >> 18];
        quad[1] = kAlphabet[(n >> 12) & 63];
        quad[2] = kAlphabet[(n >> 6) & 63];
        quad[3] = kAlphabet[n & 63];
        flush();
    }
    // One or two bytes remain, or none. Their missing low bits stay zero, as DecodeBase64 demands:
    // "M" gives 0x4d0000 and "TQ==".
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
        if (rest == 2)
            n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        quad[0] = kAlphabet[n >> 18];
        quad[1] = kAlphabet[(n >> 12) & 63];
        quad[2] = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        quad[3] = '=';
        flush();
    }
    ::explicit_bzero(quad, sizeof quad);
}

// Our words for a text that DecodeBase64 refuses.
posix::Error NotBase64()
{
    return posix::Error(EINVAL, "not canonical padded base64");
}

}  // namespace

std::string EncodeBase64(std::string_view bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    Encode(bytes, &out, [](std::string* o, std::string_view q) { o->append(q); });
    return out;
}

Secret EncodeSecretBase64(std::string_view bytes)
{
    Secret out;
    // The exact final length, set aside before any secret character goes in.
    out.Reserve((bytes.size() + 2) / 3 * 4);
    Encode(bytes, &out, [](Secret* o, std::string_view q) { o->Append(q); });
    return out;
}

posix::Result<std::string> DecodeBase64(std::string_view text)
{
    if (text.size() % 4 != 0)
        return NotBase64();
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        size_t padding = 0;
        // Only the tail of the last group may hold padding. "TQ=A" counts none, so its '=' fails
        // in Value; "TR==" fails below, because its hidden bits are 0x1000.
        if (last && text[i + 3] == '=')
            padding = text[i + 2] == '=' ? 2 : 1;
        uint32_t n = 0;
        for (size_t k = 0; k < 4; ++k) {
            int v = k >= 4 - padding ? 0 : Value(text[i + k]);
            if (v < 0)
                return NotBase64();
            n = n << 6 | static_cast<uint32_t>(v);
        }
        // Bits that the padding hides must be zero: one value, one encoding.
        if ((padding == 1 && (n & 0xff) != 0) || (padding == 2 && (n & 0xffff) != 0))
            return NotBase64();
        out += static_cast<char>(n >> 16);
        if (padding < 2)
            out += static_cast<char>((n >> 8) & 0xff);
        if (padding < 1)
            out += static_cast<char>(n & 0xff);
    }
    return out;
}

posix::Result<std::string> DecodeBase64Url(std::string_view text)
{
    std::string out;
    // `count` is how many low bits of `bits` are not yet written, under 8 between characters;
    // older bits simply shift out at the top. "TWE" yields two bytes and leaves 2 bits over.
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const int value = Value(c, /*url=*/true);
        if (value < 0)
            return posix::Error(EINVAL, "a character outside base64url");
        bits = bits << 6 | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return out;
}

std::string EncodeHex(std::string_view bytes)
{
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    // Unsigned, so that the shift gives an index from 0 to 15 for bytes above 0x7f too.
    for (unsigned char c : bytes) {
        hex += kHex[c >> 4];
        hex += kHex[c & 15];
    }
    return hex;
}

}  // namespace mail::pop3
