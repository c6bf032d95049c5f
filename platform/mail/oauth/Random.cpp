/*
 * Draws random tokens from OpenSSL and turns bytes and name/value pairs into the text forms that
 * OAuth requests use. RandomToken and PkceChallenge both end in Base64Url, so their results need
 * no further escaping in a URL or form. FormEncode and FormAppend share EscapeInto, which writes
 * either to an ordinary string or straight into a Secret, while FormDecode reverses the encoding
 * with Unescape. Failures of OpenSSL or of the input come back as posix::Result errors, and no
 * state is kept between calls.
 */
#include "Random.h"

#include <mail/pop3/Base64.h>

#include <cerrno>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace mail::oauth {

namespace {

bool Unreserved(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// `out` is a std::string or a Secret; both take string_views.
template <typename Text>
void EscapeInto(std::string_view text, Text* out)
{
    static const char kHex[] = "0123456789ABCDEF";
    for (char c : text) {
        // The cast matters where char is signed: byte 0xC3 would otherwise be negative and index
        // before kHex. As unsigned it gives 12 and 3, so "%C3".
        char escaped[3] = {'%', kHex[static_cast<unsigned char>(c) >> 4],
                           kHex[static_cast<unsigned char>(c) & 15]};
        if (Unreserved(c))
            out->append(&c, 1);
        else
            out->append(escaped, 3);
    }
}

std::string Escape(std::string_view text)
{
    std::string out;
    EscapeInto(text, &out);
    return out;
}

// What EscapeInto needs of a Secret.
struct SecretAppender {
    Secret* secret;
    void append(const char* bytes, size_t n) { secret->Append(std::string_view(bytes, n)); }
};

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Undoes both spellings of a space, '+' and "%20"; a real plus sign must arrive as "%2B".
posix::Result<std::string> Unescape(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%') {
            if (i + 2 >= text.size())
                return posix::Error(EINVAL, "a %-escape cut short");
            int high = HexValue(text[i + 1]);
            int low = HexValue(text[i + 2]);
            if (high < 0 || low < 0)
                return posix::Error(EINVAL, "a %-escape that is not hex");
            // For "%4a" this is 4 << 4 | 10 = 74, the letter J. The loop's own ++i passes the '%',
            // so only the two digits are skipped here.
            out += static_cast<char>(high << 4 | low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::string Base64Url(std::string_view bytes)
{
    // RFC 4648 section 5: the base64 alphabet with '-' and '_', unpadded.
    std::string out = pop3::EncodeBase64(bytes);
    // Cuts everything after the last character that is not '='. The bytes FB FF encode as "+/8=",
    // which becomes "+/8" here and "-_8" after the loop.
    out.erase(out.find_last_not_of('=') + 1);
    for (char& c : out)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

posix::Result<std::string> RandomToken(size_t bytes)
{
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1)
        return posix::Error(0, "OpenSSL gave no random bytes");
    return Base64Url(raw);
}

// Hashes the verifier's text exactly as it is later sent, not the random bytes behind it. The
// 32-byte digest gives 43 characters.
posix::Result<std::string> PkceChallenge(const std::string& verifier)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return posix::Error(0, "OpenSSL cannot hash the PKCE verifier");
    return Base64Url(std::string_view(reinterpret_cast<char*>(digest), length));
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields)
{
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty())
            out += '&';
        out += Escape(name) + "=" + Escape(value);
    }
    return out;
}

void FormAppend(Secret* body, std::string_view name, std::string_view value)
{
    SecretAppender out{body};
    if (!body->Empty())
        body->Append("&");
    EscapeInto(name, &out);
    body->Append("=");
    EscapeInto(value, &out);
}

// Splits at '&' and '=' before decoding, so an escaped "%26" or "%3D" stays inside its value.
// "a=1&&b" gives (a, 1) and (b, empty); repeated names are all kept, in order.
posix::Result<std::vector<std::pair<std::string, std::string>>> FormDecode(std::string_view query)
{
    std::vector<std::pair<std::string, std::string>> fields;
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (part.empty())
            continue;
        size_t eq = part.find('=');
        std::string name = TRY(Unescape(part.substr(0, eq)));
        std::string value =
            TRY(Unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1)));
        fields.emplace_back(std::move(name), std::move(value));
    }
    return fields;
}

}  // namespace mail::oauth
