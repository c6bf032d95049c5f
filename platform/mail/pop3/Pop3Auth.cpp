// The sign-in commands of a Pop3Session: AUTH (RFC 5034), APOP (RFC 1939)
// and UTF8 (RFC 6856). USER and PASS are in Pop3Session.cpp.
#include "Pop3Session.h"

#include "Base64.h"

#include <openssl/evp.h>

namespace mail::pop3 {

namespace {

std::string Md5Hex(std::string_view text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1)
        return {};
    return EncodeHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// A line of the AUTH exchange: a challenge ("+ base64", or a bare "+"), or
// the final +OK / -ERR.
struct AuthLine {
    bool challenge = false;
    std::string data;  // the challenge's base64
    Reply reply;
};

}  // namespace

Outcome Pop3Session::Apop(const std::string& user, const Secret& password)
{
    if (apopTimestamp_.empty())
        return Failure{FetchStatus::SignInUnsupported, {}, "the greeting has no APOP timestamp"};
    Secret salted(apopTimestamp_);
    salted.Append(password.View());
    std::string digest = Md5Hex(salted.View());
    salted.Wipe();
    if (digest.empty())
        return Failure{FetchStatus::SignInFailed, {}, "MD5 is not available"};
    Reply reply;
    TRY(Command("APOP " + user + " " + digest, &reply));
    if (!reply.ok)
        return Failure{LoginRefusal(reply), reply.text, {}};
    return {};
}

Outcome Pop3Session::Utf8()
{
    Reply reply;
    return Command("UTF8", &reply);  // +OK or -ERR alike: the session goes on
}

Outcome Pop3Session::Authenticate(SaslClient& client, bool* refusedEarly)
{
    bool early = false;
    if (refusedEarly == nullptr)
        refusedEarly = &early;
    *refusedEarly = false;
    Secret encoded;
    if (client.ClientFirst()) {
        SaslResponse initial = client.Start();
        if (!initial)
            return Failure{FetchStatus::SignInFailed, {}, "the mechanism cannot start"};
        encoded = EncodeSecretBase64(initial.Value().View());
    }
    if (encoded.Size() > kMaxResponseBase64Bytes)
        return Failure{FetchStatus::SignInFailed, {}, "the sign-in response is too long for the server"};
    Secret command("AUTH " + client.Name());
    // RFC 5034: the initial response rides on AUTH only while the command
    // stays within its limit; "=" stands for an empty one.
    bool withInitial =
        client.ClientFirst() && command.Size() + 1 + encoded.Size() + 2 <= kMaxAuthCommandBytes;
    if (withInitial) {
        command.Append(" ");
        command.Append(encoded.Empty() ? std::string_view("=") : encoded.View());
    }
    command.Append("\r\n");
    TRY(Send(command.View()));
    command.Wipe();
    return Exchange(client, withInitial, client.ClientFirst() && !withInitial ? std::move(encoded) : Secret(),
                    refusedEarly);
}

// Answers challenges until the server's verdict. `pending` is a client-first
// response that did not fit on the AUTH line: it answers the first challenge.
Outcome Pop3Session::Exchange(SaslClient& client, bool sentInitial, Secret pending, bool* refusedEarly)
{
    bool pendingFirst = !pending.Empty() || (client.ClientFirst() && !sentInitial);
    bool secretSent = sentInitial && client.SecretInFirstResponse();
    for (int round = 0;; ++round) {
        std::string line;
        if (ReadResult read = reader_.ReadLine(&line, kMaxChallengeLineBytes); !read)
            return ReadFailure(read.Failure());
        AuthLine got;
        got.challenge = line == "+" || line.rfind("+ ", 0) == 0;
        if (!got.challenge) {
            auto parsed = ParseReply(line);
            if (!parsed)
                return Failure{FetchStatus::ProtocolError, {}, "neither a challenge nor a reply to AUTH"};
            got.reply = parsed.TakeValue();
            lastReplyText_ = got.reply.text;
            if (got.reply.ok) {
                if (!client.ServerVerified())
                    return Failure{FetchStatus::SignInFailed, got.reply.text,
                                   "the server did not prove that it knows the password"};
                return {};
            }
            *refusedEarly = !secretSent;
            // Turned down before anything secret went out: the server does
            // not take this mechanism (for us, or at all).
            if (!secretSent && round == 0 && got.reply.code.empty())
                return Failure{FetchStatus::SignInUnsupported, got.reply.text,
                               "the server refused the mechanism"};
            return Failure{LoginRefusal(got.reply), got.reply.text, {}};
        }
        Secret response;
        if (round >= kMaxSaslRounds) {
            CancelAuth();
            return Failure{FetchStatus::ProtocolError, {}, "too many SASL challenges"};
        }
        if (pendingFirst) {
            response = std::move(pending);  // NOLINT(bugprone-use-after-move): only while pendingFirst
            pendingFirst = false;
            secretSent = client.SecretInFirstResponse();
        } else {
            posix::Result<std::string> challenge = DecodeBase64(line.size() > 2 ? line.substr(2) : "");
            if (!challenge) {
                CancelAuth();
                return Failure{FetchStatus::ProtocolError, {}, "a SASL challenge that is not base64"};
            }
            SaslResponse plain = client.Step(challenge.Value());
            if (!plain && plain.Failure() == SaslError::Cancel) {
                TRY(Send("*\r\n"));
                secretSent = true;
                continue;  // the server's -ERR follows
            }
            if (!plain) {
                CancelAuth();
                return Failure{FetchStatus::SignInFailed, {}, "the server's SASL challenge does not verify"};
            }
            secretSent = true;
            response = EncodeSecretBase64(plain.Value().View());
        }
        if (response.Size() > kMaxResponseBase64Bytes) {
            CancelAuth();
            return Failure{FetchStatus::SignInFailed, {}, "the sign-in response is too long for the server"};
        }
        response.Append("\r\n");
        TRY(Send(response.View()));
    }
}

// "*" ends the exchange on our side (RFC 5034). What became of it is not
// told: the sign-in has failed already, for the reason the caller reports,
// and the session is not used after it.
void Pop3Session::CancelAuth()
{
    (void)Send("*\r\n");  // failed already: the session is not used again
}

}  // namespace mail::pop3
