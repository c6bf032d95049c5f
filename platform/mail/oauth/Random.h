#pragma once
// Unguessable values for the authorization request (PKCE, RFC 7636; state,
// RFC 6749 10.12), and the URL encodings the requests are made of.

#include <mail/Secret.h>
#include <posix/Result.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mail::oauth {

// `bytes` from the system's CSPRNG as unpadded base64url; fails when the
// generator does (then there is no safe request to make).
posix::Result<std::string> RandomToken(size_t bytes);
// RFC 7636's S256: base64url(SHA-256(verifier)), unpadded.
posix::Result<std::string> PkceChallenge(const std::string& verifier);
std::string Base64Url(std::string_view bytes);

// application/x-www-form-urlencoded, as in the query and in POST bodies.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);
// Appends "name=value" (with '&' before it unless `body` is empty) to a body
// that carries a secret, leaving no copy of `value` behind.
void FormAppend(Secret* body, std::string_view name, std::string_view value);
// Splits and decodes a query string; a malformed %-escape fails it.
posix::Result<std::vector<std::pair<std::string, std::string>>> FormDecode(std::string_view query);

}  // namespace mail::oauth
