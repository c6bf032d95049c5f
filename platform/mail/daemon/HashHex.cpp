/*
 * Feeds the parts to one SHA-256 and returns its digest as hex.
 */
#include "HashHex.h"

#include <mail/pop3/Base64.h>

#include <openssl/evp.h>

namespace mail::daemon {

std::string HashHex(std::initializer_list<std::string_view> parts)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    bool first = true;
    for (std::string_view part : parts) {
        // Without a separator {"ab", "c"} and {"a", "bc"} would get the same name; the byte fed is
        // the literal's own terminating NUL.
        if (!first)
            EVP_DigestUpdate(ctx, "", 1);
        EVP_DigestUpdate(ctx, part.data(), part.size());
        first = false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    return mail::pop3::EncodeHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace mail::daemon
