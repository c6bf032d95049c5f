// Feeds arbitrary bytes through the parsers of sign-in input that a server
// or a local process controls: SASL challenges (base64), OAuth error
// reports, token and device endpoint answers, and the redirect's query.
// Each must refuse what it cannot read, never crash, never accept a token
// that could break out of a SASL response.
#include <mail/oauth/Random.h>
#include <mail/oauth/TokenEndpoint.h>
#include <mail/pop3/Base64.h>
#include <mail/pop3/OAuthSasl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    if (posix::Result<std::string> bytes = mail::pop3::DecodeBase64(input)) {
        // Decoding and encoding again gives the canonical text back.
        if (mail::pop3::EncodeBase64(bytes.Value()) != input)
            abort();
        (void)mail::pop3::ReadTokenError(bytes.Value());  // only that it does not crash
    }
    mail::oauth::TokenReply reply = mail::oauth::ReadTokenAnswer(200, input);
    if (reply.status == mail::oauth::OAuthStatus::Ok) {
        const std::string_view token = reply.tokens.accessToken.View();
        if (token.empty() ||
            !std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7f; }))
            abort();
    }
    (void)mail::oauth::FormDecode(input);  // only that it does not crash
    return 0;
}
