#pragma once
// A small OAuth 2.0 authorization server on 127.0.0.1 for tests: the
// authorize, token (code with PKCE, refresh, device code) and device
// endpoints over HTTPS with its own certificate, and an RFC 7662
// introspection endpoint over plain HTTP with Basic auth for Dovecot's
// oauth2 passdb. What a test changes (lifetimes, revocations, approvals)
// takes effect for the next request.
//
// Thread-safety: the endpoints run on the server's own threads; every
// public method may be called from any thread.

#include <mail/oauth/OAuthConfig.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
class SSLServer;
}  // namespace httplib

namespace testsupport {

class TestAuthServer {
public:
    static constexpr const char* kClientId = "corvane-test-client";
    static constexpr const char* kScope = "mail";

    // Makes a certificate in `dir` and starts both listeners; nullptr with
    // *error set when either cannot.
    static std::unique_ptr<TestAuthServer> Start(const std::string& dir, std::string* error);
    ~TestAuthServer();
    TestAuthServer(const TestAuthServer&) = delete;
    TestAuthServer& operator=(const TestAuthServer&) = delete;

    // The endpoints, for a custom provider's settings.
    mail::oauth::Endpoints Endpoints() const;
    const std::string& CaFile() const { return certFile_; }
    // With the Basic credentials in it, as Dovecot's args file wants it.
    std::string IntrospectionUrl() const;

    // Whom the person at the browser signs in as.
    void SetAccount(const std::string& user);
    // Whether token answers carry an OpenID Connect ID token naming that
    // account (its email claim; unsigned); off at the start.
    void SetIdTokens(bool on);
    // The login_hint of the last authorization request; empty without one.
    std::string LastLoginHint() const;
    void SetAccessLifetime(std::chrono::seconds lifetime);
    // Every access token issued so far is no longer active.
    void ExpireAccessTokens();
    // Every refresh token issued so far is refused (invalid_grant).
    void RevokeRefreshTokens();
    // The introspection endpoint answers 500 (the authorization server is down).
    void SetIntrospectionFailing(bool failing);
    // The scheme of the verification URI the device endpoint hands out
    // ("https" unless a test asks for another).
    void SetVerificationScheme(const std::string& scheme);
    // The person approves the device code they were shown.
    void ApproveDevice(const std::string& userCode);

    // Requests seen: "authorize", "device", "introspect", and the token
    // endpoint's grants ("authorization_code", "refresh_token", "device_code").
    int Count(const std::string& what) const;

private:
    TestAuthServer() = default;
    void Routes();
    std::string Issue(const std::string& user);  // a token pair; returns the JSON answer

    struct Code {
        std::string redirectUri;
        std::string challenge;
        std::string user;
    };
    struct Device {
        std::string userCode;
        std::string user;
        bool approved = false;
    };

    mutable std::mutex mutex_;
    std::string certFile_;
    std::string keyFile_;
    int port_ = 0;
    int introspectionPort_ = 0;
    std::string account_ = "alice";
    bool idTokens_ = false;
    std::string lastLoginHint_;
    std::chrono::seconds accessLifetime_{3600};
    bool introspectionFailing_ = false;
    std::string verificationScheme_ = "https";
    std::map<std::string, Code> codes_;
    std::map<std::string, std::pair<std::string, bool>> accessTokens_;  // token -> user, active
    std::map<std::string, std::pair<std::string, bool>> refreshTokens_;
    std::map<std::string, Device> devices_;  // device_code -> state
    std::map<std::string, int> counts_;
    uint64_t serial_ = 0;
    std::unique_ptr<httplib::SSLServer> https_;
    std::unique_ptr<httplib::Server> http_;
    std::thread httpsThread_;
    std::thread httpThread_;
};

}  // namespace testsupport
