#pragma once
// SASL mechanisms through GNU SASL: SCRAM-SHA-256 and SCRAM-SHA-1 with their
// -PLUS forms (channel binding to our TLS connection), CRAM-MD5, PLAIN and
// LOGIN. We hand libgsasl the user, the password and the channel binding
// up front; it does the cryptography and checks the server's SCRAM proof.
//
// Not thread-safe; each instance has its own library handle, so sign-ins
// on different threads do not share state.

#include "Outcome.h"
#include "SaslClient.h"

#include <memory>
#include <string>

typedef struct Gsasl Gsasl;
typedef struct Gsasl_session Gsasl_session;

namespace mail::pop3 {

// True when libgsasl has a client for this mechanism and we allow it.
bool GsaslSupports(const std::string& mechanism);

class GsaslClient final : public SaslClient {
public:
    // Fails (SignInFailed) when libgsasl cannot start the mechanism
    // (unknown, or a -PLUS mechanism without a channel binding).
    static posix::Result<std::unique_ptr<GsaslClient>, Failure> Create(const std::string& mechanism,
                                                                       const std::string& user,
                                                                       const Secret& password,
                                                                       const ChannelBinding& binding);
    ~GsaslClient() override;
    GsaslClient(const GsaslClient&) = delete;
    GsaslClient& operator=(const GsaslClient&) = delete;

    const std::string& Name() const override { return name_; }
    bool ClientFirst() const override { return clientFirst_; }
    SaslResponse Start() override;
    SaslResponse Step(std::string_view challenge) override;
    bool ServerVerified() const override { return verified_ || !verifies_; }
    bool SecretInFirstResponse() const override { return name_ == "PLAIN"; }

private:
    GsaslClient() = default;
    SaslResponse Run(std::string_view input);

    std::string name_;
    bool clientFirst_ = false;
    bool verifies_ = false;  // SCRAM proves the server's knowledge of the password
    bool verified_ = false;
    Gsasl* context_ = nullptr;
    Gsasl_session* session_ = nullptr;
};

}  // namespace mail::pop3
