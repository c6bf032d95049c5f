#pragma once
// Base64 (RFC 4648, section 4) as SASL exchanges carry it: strict, padded,
// no line breaks; and lowercase hex, as digests are shown. A challenge is server data, so decoding names
// every way in which it can be wrong by refusing it.

#include <mail/Secret.h>
#include <posix/Result.h>

#include <string>
#include <string_view>

namespace mail::pop3 {

std::string EncodeBase64(std::string_view bytes);
// The same for a response that carries a secret: no copy is left behind.
Secret EncodeSecretBase64(std::string_view bytes);
// The bytes; fails when `text` is not canonical padded base64 (a character
// outside the alphabet, a length not a multiple of four, padding in the
// middle, or non-zero bits in the padded tail).
posix::Result<std::string> DecodeBase64(std::string_view text);

// The bytes of base64url without padding (RFC 7515), as the parts of a
// JSON Web Token carry it: any length, bits left over at the end ignored;
// fails for a character outside the alphabet.
posix::Result<std::string> DecodeBase64Url(std::string_view text);

// Two lowercase hex digits per byte.
std::string EncodeHex(std::string_view bytes);

}  // namespace mail::pop3
