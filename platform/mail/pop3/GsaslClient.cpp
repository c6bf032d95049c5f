#include "GsaslClient.h"

#include "Base64.h"

#include <gsasl.h>

#include <cstdlib>
#include <cstring>
#include <string.h>

namespace mail::pop3 {

namespace {

struct MechanismInfo {
    const char* name;
    bool clientFirst;
    bool verifiesServer;
    bool needsBinding;
};

// The mechanisms we let libgsasl run. Others it knows (DIGEST-MD5, GSSAPI,
// SECURID, ...) are either obsolete or need set-ups that a mail check has not.
constexpr MechanismInfo kMechanisms[] = {
    {"SCRAM-SHA-256-PLUS", true, true, true}, {"SCRAM-SHA-1-PLUS", true, true, true},
    {"SCRAM-SHA-256", true, true, false},     {"SCRAM-SHA-1", true, true, false},
    {"CRAM-MD5", false, false, false},        {"PLAIN", true, false, false},
    {"LOGIN", false, false, false},
};

const MechanismInfo* Find(const std::string& mechanism)
{
    for (const MechanismInfo& info : kMechanisms)
        if (mechanism == info.name)
            return &info;
    return nullptr;
}

Failure CannotStart()
{
    return Failure{FetchStatus::SignInFailed, {}, "GNU SASL cannot start the mechanism"};
}

}  // namespace

bool GsaslSupports(const std::string& mechanism)
{
    if (!Find(mechanism))
        return false;
    Gsasl* context = nullptr;
    if (gsasl_init(&context) != GSASL_OK)
        return false;
    bool supported = gsasl_client_support_p(context, mechanism.c_str()) != 0;
    gsasl_done(context);
    return supported;
}

posix::Result<std::unique_ptr<GsaslClient>, Failure> GsaslClient::Create(const std::string& mechanism,
                                                                         const std::string& user,
                                                                         const Secret& password,
                                                                         const ChannelBinding& binding)
{
    const MechanismInfo* info = Find(mechanism);
    if (!info || (info->needsBinding && binding.type == ChannelBindingType::None))
        return CannotStart();
    std::unique_ptr<GsaslClient> client(new GsaslClient());
    client->name_ = mechanism;
    client->clientFirst_ = info->clientFirst;
    client->verifies_ = info->verifiesServer;
    if (gsasl_init(&client->context_) != GSASL_OK) {
        client->context_ = nullptr;
        return CannotStart();
    }
    if (gsasl_client_start(client->context_, mechanism.c_str(), &client->session_) != GSASL_OK) {
        client->session_ = nullptr;
        return CannotStart();
    }
    Gsasl_session* s = client->session_;
    gsasl_property_set(s, GSASL_SERVICE, "pop");
    gsasl_property_set_raw(s, GSASL_AUTHID, user.data(), user.size());
    gsasl_property_set_raw(s, GSASL_PASSWORD, password.View().data(), password.Size());
    // NOTE: only for -PLUS. libgsasl 2.2 fails plain SCRAM that is given a
    // binding instead of sending RFC 5802's "y" flag; auto choosing -PLUS
    // whenever the server lists it does the flag's job against a stripped list
    // only where TLS itself is sound.
    if (info->needsBinding) {
        std::string encoded = EncodeBase64(binding.data);
        gsasl_property_set(
            s, binding.type == ChannelBindingType::TlsExporter ? GSASL_CB_TLS_EXPORTER : GSASL_CB_TLS_UNIQUE,
            encoded.c_str());
    }
    return client;
}

GsaslClient::~GsaslClient()
{
    // libgsasl frees its copy of the password without overwriting it.
    if (session_) {
        if (const char* password = gsasl_property_fast(session_, GSASL_PASSWORD))
            ::explicit_bzero(const_cast<char*>(password), std::strlen(password));
        gsasl_finish(session_);
    }
    if (context_)
        gsasl_done(context_);
}

SaslResponse GsaslClient::Run(std::string_view input)
{
    char* output = nullptr;
    size_t length = 0;
    int rc = gsasl_step(session_, input.data(), input.size(), &output, &length);
    const bool answered = rc == GSASL_OK || rc == GSASL_NEEDS_MORE;
    Secret response;
    if (answered) {
        if (output)
            response.Append(std::string_view(output, length));
        if (rc == GSASL_OK && verifies_)
            verified_ = true;
    }
    // PLAIN's and LOGIN's output is the password itself.
    if (output) {
        ::explicit_bzero(output, length);
        gsasl_free(output);
    }
    if (!answered)
        return SaslError::Unanswerable;
    return response;
}

SaslResponse GsaslClient::Start()
{
    return Run({});
}

SaslResponse GsaslClient::Step(std::string_view challenge)
{
    return Run(challenge);
}

}  // namespace mail::pop3
