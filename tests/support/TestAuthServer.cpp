/*
 * Plays an OAuth authorization server for tests: an HTTPS listener hands out authorization codes,
 * device codes and tokens, and a plain HTTP listener answers introspection requests that carry the
 * right Basic credentials. Start makes the certificate, registers the handlers, binds both ports
 * and only then starts a thread for each listener; the destructor stops and joins them. Codes and
 * approved device entries are traded for tokens at /token through Issue, and /introspect later
 * looks the access tokens up. Handlers and the test's setters share this state under one mutex, so
 * a setter works on the running server.
 */
#include "TestAuthServer.h"

#include <DovecotFixture.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace testsupport {

namespace {

// Used both in IntrospectionUrl and in the header check of /introspect. They go into the URL
// unescaped, so they must not hold characters such as '@' or ':'.
constexpr const char* kIntrospectionUser = "dovecot";
constexpr const char* kIntrospectionSecret = "introspection-secret";

// Base64 with the URL-safe alphabet and no '=' padding. Bytes are shifted into `bits` and taken
// out six bits at a time; `count` is how many bits are still unwritten.
std::string Base64Url(const unsigned char* data, size_t length)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (size_t i = 0; i < length; ++i) {
        bits = bits << 8 | data[i];
        count += 8;
        while (count >= 6) {
            out += kAlphabet[(bits >> (count - 6)) & 63];
            count -= 6;
        }
    }
    // Leftover bits are padded with zeros on the right: the single byte 0xFF gives '_' for its
    // first six bits, then 11 becomes 110000, which is 'w'.
    if (count > 0)
        out += kAlphabet[(bits << (6 - count)) & 63];
    return out;
}

// The PKCE challenge for a verifier. A 32-byte digest always encodes to 43 characters, the least
// length /authorize accepts for a challenge.
std::string S256(const std::string& verifier)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
    return Base64Url(digest, length);
}

// 18 bytes are 144 bits, exactly 24 characters. The URL-safe alphabet lets the result stand in
// JSON and in a redirect's query without escaping.
std::string Random(const char* prefix)
{
    unsigned char bytes[18];
    RAND_bytes(bytes, sizeof bytes);
    return prefix + Base64Url(bytes, sizeof bytes);
}

// The name is pasted into the JSON unescaped, so callers pass plain OAuth error codes.
void Error(httplib::Response& res, int status, const std::string& error)
{
    res.status = status;
    res.set_content("{\"error\":\"" + error + "\"}", "application/json");
}

}  // namespace

// Returns null with *error set when a step fails, so `error` must not be null. An early return
// destroys a half-built server, which is why the destructor checks each listener and thread.
std::unique_ptr<TestAuthServer> TestAuthServer::Start(const std::string& dir, std::string* error)
{
    std::unique_ptr<TestAuthServer> server(new TestAuthServer());
    server->certFile_ = dir + "/auth-cert.pem";
    server->keyFile_ = dir + "/auth-key.pem";
    if (!fixture::MakeSelfSignedCertificate(server->certFile_, server->keyFile_, "127.0.0.1", "IP:127.0.0.1",
                                            error))
        return nullptr;
    server->https_ =
        std::make_unique<httplib::SSLServer>(server->certFile_.c_str(), server->keyFile_.c_str());
    server->http_ = std::make_unique<httplib::Server>();
    // A certificate or key that cannot be loaded shows up here, not in the constructor.
    if (!server->https_->is_valid()) {
        *error = "the HTTPS server cannot load its certificate";
        return nullptr;
    }
    // Handlers are in place before either listener runs, so no request can arrive ahead of its
    // route.
    server->Routes();
    // Both ports are bound on the caller's thread, so their numbers are known, and failures
    // reported, before any thread starts.
    server->port_ = server->https_->bind_to_any_port("127.0.0.1");
    server->introspectionPort_ = server->http_->bind_to_any_port("127.0.0.1");
    if (server->port_ <= 0 || server->introspectionPort_ <= 0) {
        *error = "the authorization server cannot listen";
        return nullptr;
    }
    // The threads keep the raw pointer because the unique_ptr moves to the caller while the object
    // stays put. The destructor joins them, so they never outlive it.
    TestAuthServer* self = server.get();
    server->httpsThread_ = std::thread([self] { self->https_->listen_after_bind(); });
    server->httpThread_ = std::thread([self] { self->http_->listen_after_bind(); });
    return server;
}

TestAuthServer::~TestAuthServer()
{
    // listen_after_bind returns only once its server is stopped, so joining first would hang.
    if (https_)
        https_->stop();
    if (http_)
        http_->stop();
    if (httpsThread_.joinable())
        httpsThread_.join();
    if (httpThread_.joinable())
        httpThread_.join();
}

mail::oauth::Endpoints TestAuthServer::Endpoints() const
{
    // The host must be the address the certificate was made for, or a client that checks it would
    // refuse the connection.
    const std::string base = "https://127.0.0.1:" + std::to_string(port_);
    return mail::oauth::Endpoints{base + "/authorize", base + "/token", base + "/device", kScope, ""};
}

std::string TestAuthServer::IntrospectionUrl() const
{
    return std::string("http://") + kIntrospectionUser + ":" + kIntrospectionSecret +
           "@127.0.0.1:" + std::to_string(introspectionPort_) + "/introspect";
}

void TestAuthServer::SetAccount(const std::string& user)
{
    std::lock_guard lock(mutex_);
    // Counts for codes and device entries made from now on; those already handed out, and the
    // tokens that come from them, keep their user.
    account_ = user;
}

void TestAuthServer::SetIdTokens(bool on)
{
    std::lock_guard lock(mutex_);
    idTokens_ = on;
}

std::string TestAuthServer::LastLoginHint() const
{
    std::lock_guard lock(mutex_);
    return lastLoginHint_;
}

void TestAuthServer::SetAccessLifetime(std::chrono::seconds lifetime)
{
    std::lock_guard lock(mutex_);
    // Only the expires_in announced with later tokens. Nothing here ends a token by the clock;
    // ExpireAccessTokens does that on demand.
    accessLifetime_ = lifetime;
}

void TestAuthServer::ExpireAccessTokens()
{
    std::lock_guard lock(mutex_);
    // Entries stay in the map, marked inactive. Refresh tokens are untouched, so a client can
    // still get a new access token.
    for (auto& [token, entry] : accessTokens_)
        entry.second = false;
}

void TestAuthServer::RevokeRefreshTokens()
{
    std::lock_guard lock(mutex_);
    // Access tokens already issued stay active; only the next refresh is turned down.
    for (auto& [token, entry] : refreshTokens_)
        entry.second = false;
}

void TestAuthServer::SetIntrospectionFailing(bool failing)
{
    std::lock_guard lock(mutex_);
    introspectionFailing_ = failing;
}

void TestAuthServer::ApproveDevice(const std::string& userCode)
{
    std::lock_guard lock(mutex_);
    // The map is keyed by device code, while the person knows only the user code, hence the
    // search. An unknown code changes nothing.
    for (auto& [code, device] : devices_)
        if (device.userCode == userCode)
            device.approved = true;
}

void TestAuthServer::SetVerificationScheme(const std::string& scheme)
{
    std::lock_guard lock(mutex_);
    verificationScheme_ = scheme;
}

int TestAuthServer::Count(const std::string& what) const
{
    // Keys are "authorize", "device", "introspect", and for /token the grant type, with the device
    // grant's long name shortened to "device_code". Requests are counted before they are checked,
    // so refused ones count too.
    std::lock_guard lock(mutex_);
    auto it = counts_.find(what);
    return it == counts_.end() ? 0 : it->second;
}

// Called with mutex_ held.
std::string TestAuthServer::Issue(const std::string& user)
{
    std::string access = Random("at-");
    std::string refresh = Random("rt-");
    // The pair holds the user and whether the token is still good.
    accessTokens_[access] = {user, true};
    refreshTokens_[refresh] = {user, true};
    std::string idToken;
    if (idTokens_) {
        // An unsigned JWT: encoded header, dot, encoded claims, and a final dot with an empty
        // signature after it. `user` goes in unescaped, so it must not hold quotes or backslashes.
        const std::string header = R"({"alg":"none","typ":"JWT"})";
        const std::string claims = R"({"iss":"https://127.0.0.1","aud":")" + std::string(kClientId) +
                                   R"(","sub":")" + user + R"(","email":")" + user + "\"}";
        idToken = ",\"id_token\":\"" +
                  Base64Url(reinterpret_cast<const unsigned char*>(header.data()), header.size()) + "." +
                  Base64Url(reinterpret_cast<const unsigned char*>(claims.data()), claims.size()) + ".\"";
    }
    return "{\"access_token\":\"" + access +
           "\",\"token_type\":\"Bearer\",\"expires_in\":" + std::to_string(accessLifetime_.count()) +
           ",\"refresh_token\":\"" + refresh + "\",\"scope\":\"" + kScope + "\"" + idToken + "}";
}

void TestAuthServer::Routes()
{
    https_->Get("/authorize", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        ++counts_["authorize"];
        // A request that fails any check gets a bare 400 and no redirect. The redirect must begin
        // with the loopback address, with any port after it.
        const std::string redirect = req.get_param_value("redirect_uri");
        if (req.get_param_value("client_id") != kClientId || req.get_param_value("response_type") != "code" ||
            redirect.rfind("http://127.0.0.1:", 0) != 0 ||
            req.get_param_value("code_challenge_method") != "S256" ||
            req.get_param_value("code_challenge").size() < 43 || req.get_param_value("state").empty()) {
            res.status = 400;
            return;
        }
        lastLoginHint_ = req.get_param_value("login_hint");
        std::string code = Random("code-");
        // The redirect and challenge are kept with the code because /token compares both before it
        // issues anything.
        codes_[code] = Code{redirect, req.get_param_value("code_challenge"), account_};
        // As a provider does once the person has approved.
        res.set_redirect(redirect + "?code=" + code + "&state=" + req.get_param_value("state"));
    });
    https_->Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        const std::string grant = req.get_param_value("grant_type");
        ++counts_[grant == "urn:ietf:params:oauth:grant-type:device_code" ? "device_code" : grant];
        if (req.get_param_value("client_id") != kClientId)
            return Error(res, 401, "invalid_client");
        if (grant == "authorization_code") {
            // The verifier must hash to the stored challenge, so a code is of no use without the
            // secret its requester kept.
            auto it = codes_.find(req.get_param_value("code"));
            if (it == codes_.end() || it->second.redirectUri != req.get_param_value("redirect_uri") ||
                S256(req.get_param_value("code_verifier")) != it->second.challenge)
                return Error(res, 400, "invalid_grant");
            // Copied out first, since erase destroys the entry it lives in.
            std::string user = it->second.user;
            codes_.erase(it);  // a code is good once
            return res.set_content(Issue(user), "application/json");
        }
        if (grant == "refresh_token") {
            // The refresh token used stays valid; Issue adds a new one beside it.
            auto it = refreshTokens_.find(req.get_param_value("refresh_token"));
            if (it == refreshTokens_.end() || !it->second.second)
                return Error(res, 400, "invalid_grant");
            std::string user = it->second.first;
            return res.set_content(Issue(user), "application/json");
        }
        if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
            auto it = devices_.find(req.get_param_value("device_code"));
            if (it == devices_.end())
                return Error(res, 400, "invalid_grant");
            // The entry is kept, so the client can go on polling with the same device code until
            // ApproveDevice has marked it.
            if (!it->second.approved)
                return Error(res, 400, "authorization_pending");
            std::string user = it->second.user;
            devices_.erase(it);
            return res.set_content(Issue(user), "application/json");
        }
        Error(res, 400, "unsupported_grant_type");
    });
    https_->Post("/device", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        ++counts_["device"];
        if (req.get_param_value("client_id") != kClientId)
            return Error(res, 401, "invalid_client");
        std::string deviceCode = Random("dc-");
        // The growing serial keeps user codes distinct, so ApproveDevice marks a single entry.
        std::string userCode = "WDJB-" + std::to_string(1000 + ++serial_);
        devices_[deviceCode] = Device{userCode, account_, false};
        const std::string uri = verificationScheme_ + "://127.0.0.1:" + std::to_string(port_) + "/activate";
        res.set_content("{\"device_code\":\"" + deviceCode + "\",\"user_code\":\"" + userCode +
                            "\",\"verification_uri\":\"" + uri + "\",\"expires_in\":60,\"interval\":1}",
                        "application/json");
    });
    http_->Post("/introspect", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        ++counts_["introspect"];
        const std::string pair = std::string(kIntrospectionUser) + ":" + kIntrospectionSecret;
        // EVP_EncodeBlock writes four characters for every three bytes begun, plus a NUL: the
        // 28-byte pair needs 41. Longer credentials must still fit here.
        unsigned char encoded[128];
        int length = EVP_EncodeBlock(encoded, reinterpret_cast<const unsigned char*>(pair.data()),
                                     static_cast<int>(pair.size()));
        const std::string basic = "Basic " + std::string(reinterpret_cast<char*>(encoded), length);
        if (req.get_header_value("Authorization") != basic) {
            res.status = 401;
            return;
        }
        // Comes after the credentials check, so a caller with wrong ones gets 401 even while
        // failures are switched on.
        if (introspectionFailing_) {
            res.status = 500;
            return;
        }
        // Unknown and expired tokens get the same answer, a normal reply with active false rather
        // than an HTTP error.
        auto it = accessTokens_.find(req.get_param_value("token"));
        if (it == accessTokens_.end() || !it->second.second)
            return res.set_content("{\"active\":false}", "application/json");
        res.set_content("{\"active\":true,\"username\":\"" + it->second.first + "\"}", "application/json");
    });
}

}  // namespace testsupport
